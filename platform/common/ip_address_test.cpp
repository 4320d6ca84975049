#include <gtest/gtest.h>

#include "tarvo/platform/firewall.h"

namespace tarvo::platform {
namespace {

TEST(IpAddressText, ParsesBothFamiliesAndWritesTheShortForm) {
    struct Case {
        const char* text;
        AddressFamily family;
        const char* formatted;
    };
    for (const auto& c : {
             Case{"192.0.2.1", AddressFamily::ipv4, "192.0.2.1"},
             Case{"::", AddressFamily::ipv6, "::"},
             Case{"::1", AddressFamily::ipv6, "::1"},
             Case{"[fd00:10::1]", AddressFamily::ipv6, "fd00:10::1"},
             Case{"2001:DB8:0:0:1:0:0:1", AddressFamily::ipv6, "2001:db8::1:0:0:1"},
             Case{"2001:db8:0000:0:0:0:0:0", AddressFamily::ipv6, "2001:db8::"},
             Case{"fe80::1:2:3:4:5:6", AddressFamily::ipv6, "fe80:0:1:2:3:4:5:6"},
             Case{"::ffff:192.0.2.7", AddressFamily::ipv6, "::ffff:c000:207"},
             Case{"1:2:3:4:5:6:7:8", AddressFamily::ipv6, "1:2:3:4:5:6:7:8"},
         }) {
        IpAddress a;
        ASSERT_TRUE(parseIpAddress(c.text, a)) << c.text;
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_EQ(formatIpAddress(a), c.formatted) << c.text;
    }
    IpAddress a;
    ASSERT_TRUE(parseIpAddress("2001:db8::ff00:42", a));
    EXPECT_EQ(a.bytes[0], 0x20);
    EXPECT_EQ(a.bytes[1], 0x01);
    EXPECT_EQ(a.bytes[14], 0x00);
    EXPECT_EQ(a.bytes[15], 0x42);
    EXPECT_EQ(a.bytes[12], 0xff);
}

TEST(IpAddressText, RefusesWhatIsNotOneAddress) {
    for (const char* text : {"",
                             ":",
                             ":::",
                             "1::2::3",
                             "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7",
                             "12345::",
                             "g::1",
                             "1:",
                             ":1",
                             "::1:",
                             "[::1",
                             "192.0.2",
                             "192.0.2.01",
                             "host.example",
                             "::1%eth0",
                             "1:2:3:4:5:6:7:1.2.3.4",
                             "::1.2.3",
                             "fd00::/64",
                             " ::1"}) {
        IpAddress a;
        EXPECT_FALSE(parseIpAddress(text, a)) << text;
    }
}

}  // namespace
}  // namespace tarvo::platform
