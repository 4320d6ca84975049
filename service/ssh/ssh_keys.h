#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tunnel {

// Text holding a secret: overwritten with zeros when it is replaced or dropped.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(const std::string& text) : text_(text) {}
    ~SecretText() { wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void assign(const char* data, size_t size);
    void wipe();
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

  private:
    std::string text_;
};

// A new Ed25519 key pair: the private key as unencrypted PKCS#8 PEM, and the public key as
// "ssh-ed25519 " followed by the Base64 of its SSH blob. False, with both left empty, when
// libcrypto cannot make one.
bool generateEd25519KeyPair(SecretText& privatePem, std::string& publicKey);

// The key blob of an OpenSSH public key line "ssh-ed25519 <Base64>", white space inside the
// Base64 ignored; empty when the line is not an ssh-ed25519 key or does not decode.
std::vector<uint8_t> decodeHostKey(const std::string& line);

// "tcp=41ms kex=120ms auth=35ms channel=12ms", leaving out timings below zero.
std::string formatPhaseTimings(int32_t tcp, int32_t kex, int32_t auth, int32_t channel);

}  // namespace tarvo::tunnel
