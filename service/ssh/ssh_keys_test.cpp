#include "service/ssh/ssh_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

namespace tarvo::tunnel {
namespace {

const std::string kBlobPrefix("\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20", 19);

std::vector<uint8_t> rawPublicKeyOfPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::vector<uint8_t> raw(32);
    size_t size = raw.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1) {
        raw.clear();
    }
    EVP_PKEY_free(key);
    return raw;
}

TEST(Ed25519KeyPair, PublicKeyIsTheSshBlobOfThePemsKey) {
    SecretText pem;
    std::string publicKey;
    ASSERT_TRUE(generateEd25519KeyPair(pem, publicKey));

    EXPECT_EQ(pem.text().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8, unencrypted";
    ASSERT_EQ(publicKey.size(), 80u);
    EXPECT_EQ(publicKey.substr(0, 12), "ssh-ed25519 ");
    EXPECT_EQ(publicKey.find('='), std::string::npos) << "51 bytes need no padding";
    EXPECT_EQ(publicKey.find('\n'), std::string::npos);

    const std::vector<uint8_t> blob = decodeHostKey(publicKey);
    ASSERT_EQ(blob.size(), 51u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 19), kBlobPrefix);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 19, blob.end()), rawPublicKeyOfPem(pem.text()));
}

TEST(Ed25519KeyPair, EachGenerationIsNewAndReplacesTheOldTexts) {
    SecretText pem;
    std::string first;
    std::string second;
    ASSERT_TRUE(generateEd25519KeyPair(pem, first));
    const std::string firstPem = pem.text();
    ASSERT_TRUE(generateEd25519KeyPair(pem, second));
    EXPECT_NE(first, second);
    EXPECT_NE(firstPem, pem.text());
    pem.wipe();
    EXPECT_TRUE(pem.empty());
}

TEST(HostKeyLine, DecodesOnlyEd25519LinesAndIgnoresWhiteSpaceInTheBase64) {
    struct Case {
        const char* name;
        std::string line;
        std::string decoded;
    };
    const Case cases[] = {
        {"three bytes", "ssh-ed25519 QUJD", "ABC"},
        {"one padding character", "ssh-ed25519 QUI=", "AB"},
        {"two padding characters", "ssh-ed25519 QQ==", "A"},
        {"line break inside", "ssh-ed25519 QUJD\nREVG", "ABCDEF"},
        {"spaces, tabs and a trailing newline", "ssh-ed25519   QU JD\tREVG \r\n", "ABCDEF"},
        {"a comment is more Base64 and spoils it", "ssh-ed25519 QUJD me@host", ""},
        {"another key type", "ssh-rsa QUJD", ""},
        {"a longer type name", "ssh-ed25519x QUJD", ""},
        {"no space", "ssh-ed25519QUJD", ""},
        {"nothing after the type", "ssh-ed25519 ", ""},
        {"only white space after the type", "ssh-ed25519 \n\t", ""},
        {"not Base64", "ssh-ed25519 QU*D", ""},
        {"a length Base64 cannot have", "ssh-ed25519 QUJDR", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> blob = decodeHostKey(c.line);
        EXPECT_EQ(std::string(blob.begin(), blob.end()), c.decoded) << c.name;
    }
}

TEST(PhaseTimings, ListsTheMeasuredPhasesInOrder) {
    struct Case {
        int32_t tcp, kex, auth, channel;
        const char* text;
    };
    const Case cases[] = {
        {41, 120, 35, 12, "tcp=41ms kex=120ms auth=35ms channel=12ms"},
        {0, 7, -1, -1, "tcp=0ms kex=7ms"},
        {-1, -1, -1, -1, ""},
        {-1, 3, -1, 5, "kex=3ms channel=5ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatPhaseTimings(c.tcp, c.kex, c.auth, c.channel), c.text);
    }
}

}  // namespace
}  // namespace tarvo::tunnel
