/*
 * First checks that the forwarding payload built by DeepLinkCopyDataBytes reads back through
 * ReadForwardedLink. Then it runs a table of received messages that must be taken or refused. Each
 * case copies exactly cbData bytes into a heap buffer, or passes null when the data is empty, so
 * that any read beyond what the message covers is detected.
 */
#include "app/shell/copy_data.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvel {
namespace {

TEST(CopyData, ForwardingPayloadIsTheLinkAndOneZero) {
    EXPECT_EQ(kDeepLinkCopyDataTag, 0x5452564Fu);
    const auto bytes = DeepLinkCopyDataBytes("tarvo://open/x");
    // Fourteen link bytes plus the terminator.
    ASSERT_EQ(bytes.size(), 15u);
    EXPECT_EQ(std::memcmp(bytes.data(), "tarvo://open/x", 15), 0);
    const auto read = ReadForwardedLink(true, kDeepLinkCopyDataTag, bytes.data(),
                                        static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(read, "tarvo://open/x");
}

TEST(CopyData, OnlyOurTaggedTerminatedPayloadIsTaken) {
    // The buffer ends right after the bytes cbData covers, so a read past them is caught by ASan.
    struct Case {
        const char* name;
        bool hasStruct;
        std::uint64_t tag;
        std::string data;  // nullptr lpData when empty
        std::uint32_t cbData;
        std::optional<std::string> link;
    };
    const std::uint64_t tag = kDeepLinkCopyDataTag;
    // Each refusal is tested alone: no structure, a tag compared across all 64 bits, a cbData of 0
    // or 1, a null pointer, no trailing zero, and link bytes that fail the UTF-8 check. A zero
    // before the terminator is kept as part of the link.
    const Case cases[] = {
        {"ours", true, tag, std::string("tarvo://open\0", 13), 13, "tarvo://open"},
        {"not a link is still taken here", true, tag, std::string("x\0", 2), 2, "x"},
        {"only the terminator", true, tag, std::string("\0", 1), 1, std::nullopt},
        {"nothing", true, tag, std::string("\0", 1), 0, std::nullopt},
        {"no data", true, tag, "", 5, std::nullopt},
        {"no structure", false, tag, std::string("a\0", 2), 2, std::nullopt},
        {"another tag", true, 0x5452564E, std::string("a\0", 2), 2, std::nullopt},
        {"tag in the high half", true, tag | (1ull << 32), std::string("a\0", 2), 2, std::nullopt},
        {"not zero-terminated", true, tag, "tarvo://open/x", 14, std::nullopt},
        {"embedded zero kept as sent", true, tag, std::string("a\0b\0", 4), 4,
         std::string("a\0b", 3)},
        // The UI decodes the link as strict UTF-8: what it could not decode is not taken.
        {"UTF-8 beyond ASCII", true, tag,
         std::string("tarvo://open/\xc3\xa9\xf0\x9f\x98\x80\0", 20), 20,
         "tarvo://open/\xc3\xa9\xf0\x9f\x98\x80"},
        {"a stray byte", true, tag, std::string("tarvo://open/\xff\0", 15), 15, std::nullopt},
        {"a lone continuation", true, tag, std::string("tarvo://open/\x80\0", 15), 15,
         std::nullopt},
        {"overlong slash", true, tag, std::string("tarvo://open/\xc0\xaf\0", 16), 16, std::nullopt},
        {"encoded surrogate", true, tag, std::string("tarvo://open/\xed\xa0\x80\0", 17), 17,
         std::nullopt},
        {"past U+10FFFF", true, tag, std::string("tarvo://open/\xf4\x90\x80\x80\0", 18), 18,
         std::nullopt},
        {"cut short", true, tag, std::string("tarvo://open/\xe4\xb8\0", 16), 16, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<char[]> buffer;
        // In "no data", lpData is null while cbData is 5, so the null check must come before any
        // read.
        if (!c.data.empty()) {
            // The buffer is sized by cbData rather than by the string. In "nothing", cbData 0
            // gives an empty buffer, and the reader has to refuse on size before touching it.
            buffer = std::make_unique<char[]>(c.cbData);
            std::memcpy(buffer.get(), c.data.data(), c.cbData);
        }
        EXPECT_EQ(ReadForwardedLink(c.hasStruct, c.tag, buffer.get(), c.cbData), c.link);
    }
}

}  // namespace
}  // namespace corvel
