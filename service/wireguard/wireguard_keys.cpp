/*
 * Derives an X25519 public key from a private key through OpenSSL, and uses it to refuse a
 * configuration whose peer key equals the client's own public key.
 */
#include "service/wireguard/wireguard_keys.h"

#include <openssl/evp.h>

#include <memory>

namespace tarvo::tunnel {

bool wireGuardPublicKey(const std::array<uint8_t, 32>& privateKey,
                        std::array<uint8_t, 32>& publicKey) {
    // OpenSSL clamps the scalar itself and cleanses its copy of the key when the object goes.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                     privateKey.size()),
        &EVP_PKEY_free);
    // length goes in as the buffer size and comes back as the number of bytes written. Anything
    // but 32 counts as failure, as does a null key when the private key is rejected.
    size_t length = publicKey.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) == 1 &&
           length == publicKey.size();
}

bool validateWireGuardPeerKey(const WireGuardConfig& config, std::string& error) {
    std::array<uint8_t, 32> own{};
    if (!wireGuardPublicKey(config.privateKey, own)) {
        error = "public key cannot be derived from the private key";
        return false;
    }
    if (own == config.peerPublicKey) {
        error = "peer public key is the client's own public key";
        return false;
    }
    return true;
}

}  // namespace tarvo::tunnel
