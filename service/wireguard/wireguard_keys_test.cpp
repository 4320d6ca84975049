/*
 * Checks key derivation against fixed private/public pairs, and checks that
 * validateWireGuardPeerKey refuses only the client's own public key.
 */
#include "service/wireguard/wireguard_keys.h"

#include <gtest/gtest.h>

namespace tarvo::tunnel {
namespace {

// Reads two hex digits per output byte, so the string must hold at least 64 characters.
std::array<uint8_t, 32> fromHex(const char* hex) {
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return out;
}

// The X25519 test vectors of RFC 7748, section 6.1.
TEST(WireGuardKeys, PublicKeyOfAPrivateKey) {
    struct Case {
        const char* privateKey;
        const char* publicKey;
    };
    for (const Case& c :
         {Case{"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
               "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
          Case{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
               "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}}) {
        std::array<uint8_t, 32> key{};
        ASSERT_TRUE(wireGuardPublicKey(fromHex(c.privateKey), key));
        EXPECT_EQ(key, fromHex(c.publicKey)) << c.privateKey;
    }
}

TEST(WireGuardKeys, APeerWithTheClientsOwnKeyIsRefused) {
    WireGuardConfig config;
    // This private key and the peer key below are the first pair from PublicKeyOfAPrivateKey, so
    // the peer equals the client's own public key.
    config.privateKey = fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    config.peerPublicKey =
        fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    std::string error;
    EXPECT_FALSE(validateWireGuardPeerKey(config, error));
    EXPECT_EQ(error, "peer public key is the client's own public key");
    // The other pair's public key differs from the derived one, so validation passes.
    config.peerPublicKey =
        fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Cleared first so that the check below shows success leaves error untouched.
    error.clear();
    EXPECT_TRUE(validateWireGuardPeerKey(config, error));
    EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tarvo::tunnel
