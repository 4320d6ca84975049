#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/platform/base64.h"

namespace tarvo::platform {
namespace {

// One table for both builds: Windows answers through CryptStringToBinaryA, Linux through our
// rules over OpenSSL, so any drift between the two shows here. Expected values are what
// Windows gives.
TEST(Base64, DecodesLikeCryptStringToBinary) {
    const std::string key32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32
    std::vector<uint8_t> bytes32(32);
    for (size_t i = 0; i < bytes32.size(); ++i) {
        bytes32[i] = static_cast<uint8_t>(i + 1);
    }
    const std::string zeros31 = std::string(40, 'A') + "AA==";
    const std::string zeros33 = std::string(44, 'A');
    using Bytes = std::vector<uint8_t>;
    struct Case {
        std::string text;
        std::optional<Bytes> expected;  // nullopt: rejected
    };
    const Case cases[] = {
        {key32, bytes32},
        {key32.substr(0, 43), bytes32},  // padding omitted
        {key32.substr(0, 20) + "\r\n" + key32.substr(20), bytes32},
        {std::string(" ").append(key32, 0, 10).append("\t ").append(key32, 10) + "\n", bytes32},
        {zeros31, Bytes(31, 0)},
        {zeros33, Bytes(33, 0)},
        {"VVVV", Bytes{0x55, 0x55, 0x55}},
        {"VVV", Bytes{0x55, 0x55}},
        {"VV", Bytes{0x55}},
        {"V", Bytes{0x54}},  // a lone last character still gives a byte
        {"VV==", Bytes{0x55}},
        {"VX==", Bytes{0x55}},  // unused low bits ignored
        {"V===", Bytes{0x54}},
        {"V========", Bytes{0x54}},
        {"VV=\r\n=", Bytes{0x55}},
        {"VVVV=", Bytes{0x55, 0x55, 0x55}},
        {"VVVV=VVVV", Bytes{0x55, 0x55, 0x55}},  // padding ends the data, the rest is ignored
        {"VV==!!", Bytes{0x55}},
        {"=", Bytes{}},
        {" ", Bytes{}},
        {"V=", std::nullopt},
        {"VV=", std::nullopt},
        {"V==", std::nullopt},
        {"V=V=", std::nullopt},
        {"VV!V", std::nullopt},
        {"VV-VV", std::nullopt},
        {"VVVV-VV", std::nullopt},  // OpenSSL's streaming decoder stops at '-' and accepts
        {"VV_V", std::nullopt},
        {"VV\vVV", std::nullopt},
        {"VV\fVV", std::nullopt},
        {std::string("VV\0VV", 5), std::nullopt},
        {"VV\xC3VV", std::nullopt},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 64> out{};
        size_t written = 99;
        const bool ok = decodeBase64(c.text, out, written);
        ASSERT_EQ(ok, c.expected.has_value()) << "[" << c.text << "]";
        if (ok) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)),
                      *c.expected)
                << "[" << c.text << "]";
        }
    }
}

TEST(Base64, RejectsOutputLargerThanTheBufferWithoutWriting) {
    std::array<uint8_t, 32> out{};
    out.fill(0xEE);
    size_t written = 99;
    EXPECT_FALSE(decodeBase64(std::string(44, 'V'), out, written));  // 33 bytes
    EXPECT_EQ(out[0], 0xEE);

    EXPECT_TRUE(decodeBase64(std::string(43, 'V') + "=", out, written));
    EXPECT_EQ(written, 32u);
}

}  // namespace
}  // namespace tarvo::platform
