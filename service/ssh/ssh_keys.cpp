#include "service/ssh/ssh_keys.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstring>
#include <memory>

namespace tarvo::tunnel {

namespace {

constexpr char kKeyType[] = "ssh-ed25519";
constexpr size_t kRawKeySize = 32;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

std::unique_ptr<EVP_PKEY, PkeyFree> generate() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(NID_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        return nullptr;
    }
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

void writePrivatePem(EVP_PKEY* key, SecretText& out) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return;
    }
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        if (size > 0 && data != nullptr) {
            out.assign(data, static_cast<size_t>(size));
        }
    }
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    if (memory != nullptr && memory->data != nullptr) {
        OPENSSL_cleanse(memory->data, memory->length);
    }
}

}  // namespace

void SecretText::assign(const char* data, size_t size) {
    wipe();
    text_.assign(data, size);
}

void SecretText::wipe() {
    if (!text_.empty()) {
        OPENSSL_cleanse(text_.data(), text_.size());
    }
    text_.clear();
}

bool generateEd25519KeyPair(SecretText& privatePem, std::string& publicKey) {
    privatePem.wipe();
    publicKey.clear();
    const auto key = generate();
    if (!key) {
        return false;
    }
    writePrivatePem(key.get(), privatePem);
    if (privatePem.empty()) {
        return false;
    }
    uint8_t raw[kRawKeySize];
    size_t rawSize = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawSize) != 1 || rawSize != kRawKeySize) {
        privatePem.wipe();
        return false;
    }
    // The SSH wire form: length-prefixed type name, then the length-prefixed raw key.
    constexpr size_t kTypeSize = sizeof kKeyType - 1;
    std::array<uint8_t, 4 + kTypeSize + 4 + kRawKeySize> blob{};
    put32(blob.data(), kTypeSize);
    std::memcpy(blob.data() + 4, kKeyType, kTypeSize);
    put32(blob.data() + 4 + kTypeSize, kRawKeySize);
    std::memcpy(blob.data() + 8 + kTypeSize, raw, kRawKeySize);
    // Four characters per three bytes, and the terminating zero EVP_EncodeBlock writes.
    std::string base64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), blob.data(),
                                       static_cast<int>(blob.size()));
    base64.resize(static_cast<size_t>(length));
    publicKey = std::string(kKeyType) + " " + base64;
    return true;
}

std::vector<uint8_t> decodeHostKey(const std::string& line) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(0, space, kKeyType) != 0) {
        return {};
    }
    std::string collected;
    for (size_t i = space + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') {
            collected.push_back(c);
        }
    }
    if (collected.empty()) {
        return {};
    }
    std::vector<uint8_t> out(collected.size() / 4 * 3 + 3);
    const int decoded =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(collected.data()),
                        static_cast<int>(collected.size()));
    if (decoded < 0) {
        return {};
    }
    size_t padding = 0;
    for (size_t i = collected.size(); i > 0 && padding < 2 && collected[i - 1] == '='; --i) {
        ++padding;
    }
    if (static_cast<size_t>(decoded) <= padding) {
        return {};
    }
    out.resize(static_cast<size_t>(decoded) - padding);
    return out;
}

std::string formatPhaseTimings(int32_t tcp, int32_t kex, int32_t auth, int32_t channel) {
    const std::pair<const char*, int32_t> timings[] = {
        {"tcp", tcp}, {"kex", kex}, {"auth", auth}, {"channel", channel}};
    std::string out;
    for (const auto& [name, value] : timings) {
        if (value < 0) {
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += std::string(name) + "=" + std::to_string(value) + "ms";
    }
    return out;
}

}  // namespace tarvo::tunnel
