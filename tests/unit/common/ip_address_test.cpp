// The IP address text forms: strict reading, canonical writing.
#include "velmora/ip_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velmora {
namespace {

// written is the text to_string must give back for input.
struct RoundTrip {
    const char* input;
    const char* written;  // the canonical form
};

// Writing lowercases, drops leading zeros and replaces the longest run of two or more zero groups
// with "::", taking the first of equal runs; only the ::ffff: mapped form is written with a dotted
// tail.
TEST(IpAddress, ReadsAndWritesCanonicalForms) {
    const RoundTrip cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.10.0.1", "10.10.0.1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fe80::1", "fe80::1"},
        {"FE80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},            // "::" for one group is read
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::ffff:0102:0304", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},  // only mapped addresses are dotted
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"0:0:0:0:0:0:0:0", "::"},
    };
    for (const auto& c : cases) {
        auto a = IpAddress::parse(c.input);
        ASSERT_TRUE(a.has_value()) << c.input;
        EXPECT_EQ(a->to_string(), c.written) << c.input;
        // Reading the written text again gives the same address, so the canonical form does not
        // change on a second round.
        EXPECT_EQ(IpAddress::parse(a->to_string()), a) << c.input;
    }
}

// Each text is one step off a valid form: leading zeros, a prefix, spaces, signs, a second "::", a
// zone, brackets, or a dotted tail in the wrong place or after too many groups.
TEST(IpAddress, RefusesOtherTexts) {
    const char* cases[] = {
        "",
        "010.10.0.1",
        "10.10.0.1/24",
        "256.0.0.1",
        "1.2.3",
        "1.2.3.4.5",
        "1..2.3",
        "1.2.3.4.",
        " 1.2.3.4",
        "1.2.3.4 ",
        "0x1.2.3.4",
        "1.2.3.-4",
        "1234.1.1.1",
        "+1.2.3.4",
        ":",
        ":::",
        "1:::2",
        "1::2::3",
        ":1::",
        "1::2:",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "::1:2:3:4:5:6:7:8",
        "12345::",
        "fe80::1%eth0",
        "[::1]",
        "::1/128",
        "g::1",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5:6::1.2.3.4",
        "::1.2.3.4:5",
        "::01.2.3.4",
        "::1.2.3",
    };
    for (const char* text : cases) EXPECT_FALSE(IpAddress::parse(text).has_value()) << '"' << text << '"';
}

// parse keeps a plain IPv4 address and its mapped IPv6 form as different values, with 4 and 16
// bytes, that do not compare equal.
TEST(IpAddress, KeepsFamiliesApart) {
    auto v4 = IpAddress::parse("1.2.3.4");
    auto mapped = IpAddress::parse("::ffff:1.2.3.4");
    ASSERT_TRUE(v4 && mapped);
    EXPECT_TRUE(v4->is_v4());
    EXPECT_TRUE(mapped->is_v6());
    EXPECT_NE(*v4, *mapped);
    EXPECT_EQ(v4->bytes().size(), 4u);
    EXPECT_EQ(mapped->bytes().size(), 16u);
}

// IPv6 addresses, mapped ones included, are bracketed before the port; IPv4 addresses are not.
TEST(IpAddress, FormatsSocketAddresses) {
    EXPECT_EQ(format_socket_address(*IpAddress::parse("127.0.0.1"), 443), "127.0.0.1:443");
    EXPECT_EQ(format_socket_address(*IpAddress::parse("::1"), 8443), "[::1]:8443");
    EXPECT_EQ(format_socket_address(*IpAddress::parse("::ffff:10.0.0.1"), 0), "[::ffff:10.0.0.1]:0");
    EXPECT_EQ(fmt::format("{}", *IpAddress::parse("2001:db8::1")), "2001:db8::1");
}

TEST(IpAddress, ReadsLiteralSocketAddresses) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> written;
    };
    // Leading zeros are accepted in the port but not in an IPv4 octet; IPv6 needs brackets, and
    // IPv4 must not have them.
    const Case cases[] = {
        {"127.0.0.1:3001", "127.0.0.1:3001"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:65535", "[::1]:65535"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
        // Leading zeros in the port, however many: the command line, the VPN
        // listener and the camouflage relay read the same text the same way.
        {"127.0.0.1:003001", "127.0.0.1:3001"},
        {"[::1]:0000000080", "[::1]:80"},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:80 ", std::nullopt},
        {"localhost:3001", std::nullopt},
        {"::1:3001", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1:3001", std::nullopt},
        {"[127.0.0.1]:3001", std::nullopt},
        {"127.000.0.1:3001", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_socket_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.written.has_value()) << c.text;
        if (parsed) {
            // Writing the parsed pair back shows the port's leading zeros dropped, e.g. 003001
            // becomes 3001.
            EXPECT_EQ(format_socket_address(parsed->first, parsed->second), *c.written);
        }
    }
}

}  // namespace
}  // namespace velmora
