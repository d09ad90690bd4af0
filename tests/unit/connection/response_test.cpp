// The ServerHello payload layout and the fallback filter.
#include "connection/response.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Dereferences the parse result unchecked, so every text passed in must be a valid address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Bytes 0..31 in order, so a key written at the wrong offset or reversed fails the comparison.
PublicKey32 key() {
    PublicKey32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

// Skips the 32-byte public key at the start of every payload.
Bytes tail_after_key(const Bytes& payload) { return Bytes(payload.begin() + 32, payload.end()); }

TEST(EncodeServerHello, LayoutOfAFullPayload) {
    const Bytes payload =
        encode_server_hello(key(), ip("10.8.0.2"), 1400, {"10.8.0.0/24"}, {ip("10.8.0.1")}, {});
    // 56 = 32 key + 5 address (family 4, four bytes) + 2 MTU + (2 count + 6 route) + (2 count + 5
    // dns) + 2 empty fallback count.
    ASSERT_EQ(payload.size(), 56u);
    const PublicKey32 k = key();
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 32), Bytes(k.begin(), k.end()));
    // 1400 is 0x0578, big-endian, and a route entry is family, address and a one-byte prefix
    // length.
    EXPECT_EQ(tail_after_key(payload),
              (Bytes{4, 10, 8, 0, 2, 0x05, 0x78, 0, 1, 4, 10, 8, 0, 0, 24, 0, 1, 4, 10, 8, 0, 1, 0, 0}));
}

TEST(EncodeServerHello, EmptyListsAndAnIpv6TunnelAddress) {
    // 45 = 32 key + 5 IPv4 address + 2 MTU + three 2-byte zero counts.
    EXPECT_EQ(encode_server_hello(key(), ip("10.8.0.2"), 0, {}, {}, {}).size(), 45u);
    const Bytes v6 = encode_server_hello(key(), ip("fd00::2"), 1280, {}, {}, {ip("2001:db8::1")});
    // 32 key + 17 address (family 6 and sixteen bytes) + 2 MTU + 2 + 2 empty counts + 2 fallback
    // count + 17 fallback = 74; the fallback count sits at bytes 55 and 56 and its first entry's
    // family at 57.
    ASSERT_EQ(v6.size(), 57u + 17u);
    // fd00::2 is fd, 00, thirteen zero bytes, then 2 in the last byte.
    Bytes expected{6, 0xfd, 0};
    expected.resize(17, 0);
    expected[16] = 2;
    EXPECT_EQ(Bytes(v6.begin() + 32, v6.begin() + 49), expected);
    EXPECT_EQ(v6[55], 0);  // fallback count, high byte
    EXPECT_EQ(v6[56], 1);
    EXPECT_EQ(v6[57], 6);
}

TEST(EncodeServerHello, RouteTextsAreReadOrSkipped) {
    struct Case {
        std::vector<std::string> routes;
        Bytes entries;  // count, then the entries
    };
    // Entries whose address fails to parse or that have more than one slash are dropped and the
    // count shrinks; by these cases a prefix is read as leading digits with an optional plus sign,
    // falls to 0 when empty, signed negative, trailing garbage or over 255, and is not checked
    // against the family, so 33 stays 33.
    const std::vector<Case> cases{
        {{"10.0.0.0/8", "bad", "10.1.0.0/8/9", "fd00::/64"},
         {0, 2, 4, 10, 0, 0, 0, 8, 6, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64}},
        {{"10.0.0.0/"}, {0, 1, 4, 10, 0, 0, 0, 0}},
        {{"10.0.0.0/+8"}, {0, 1, 4, 10, 0, 0, 0, 8}},
        {{"10.0.0.0/-8"}, {0, 1, 4, 10, 0, 0, 0, 0}},
        {{"10.0.0.0/256"}, {0, 1, 4, 10, 0, 0, 0, 0}},
        {{"10.0.0.0/+"}, {0, 1, 4, 10, 0, 0, 0, 0}},
        {{"10.0.0.0/008"}, {0, 1, 4, 10, 0, 0, 0, 8}},
        {{"10.0.0.0/33"}, {0, 1, 4, 10, 0, 0, 0, 33}},
        {{"10.0.0.0/9x"}, {0, 1, 4, 10, 0, 0, 0, 0}},
        {{"010.0.0.0/8", "10.0.0.0", "host/8", "/8"}, {0, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.routes.front());
        const Bytes payload = encode_server_hello(key(), ip("10.8.0.2"), 1400, tc.routes, {}, {});
        Bytes expected = tc.entries;
        expected.insert(expected.end(), {0, 0, 0, 0});  // empty dns and fallback lists
        // Offset 39 = 32 key + 5 IPv4 address + 2 MTU, where the route count begins.
        EXPECT_EQ(Bytes(payload.begin() + 39, payload.end()), expected);
    }
}

TEST(FilterFallbacks, ComparesTheStandardTextExactly) {
    const std::vector<IpAddress> fallbacks{ip("203.0.113.5"), ip("2001:db8::1"), ip("203.0.113.5"),
                                           ip("::ffff:1.2.3.4")};
    struct Case {
        std::optional<std::string> public_addr;
        std::vector<IpAddress> kept;
    };
    // A fallback is dropped only when its standard text equals public_addr exactly: a port suffix,
    // upper-case hex, the expanded IPv6 form or a leading space match nothing.
    const std::vector<Case> cases{
        {std::nullopt, fallbacks},
        {"203.0.113.5", {ip("2001:db8::1"), ip("::ffff:1.2.3.4")}},
        {"203.0.113.5:443", fallbacks},
        {"2001:db8::1", {ip("203.0.113.5"), ip("203.0.113.5"), ip("::ffff:1.2.3.4")}},
        {"2001:DB8::1", fallbacks},
        {"2001:db8:0:0:0:0:0:1", fallbacks},
        {"::ffff:1.2.3.4", {ip("203.0.113.5"), ip("2001:db8::1"), ip("203.0.113.5")}},
        {" 203.0.113.5", fallbacks},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.public_addr.value_or("none"));
        EXPECT_EQ(filter_fallbacks(fallbacks, tc.public_addr), tc.kept);
    }
    // However the configuration wrote it, the address is the same.
    EXPECT_TRUE(filter_fallbacks({ip("2001:0db8:0:0::1")}, "2001:db8::1").empty());
}

}  // namespace
}  // namespace velmora
