// ClientHello parsing and the forged ServerHello.
#include <gtest/gtest.h>

#include "hex_util.hpp"
#include "velmora/tls.hpp"

using namespace velmora;
using wire_test::hex;

namespace {

// Type 1, length and version bytes, a random of 32 bytes 0x00..0x1f, then `rest`.
Bytes hello_with(const Bytes& rest) {
    Bytes msg = hex("01 000000 0303");
    for (int i = 0; i < 32; ++i) msg.push_back(static_cast<std::uint8_t>(i));
    msg.insert(msg.end(), rest.begin(), rest.end());
    return msg;
}

}  // namespace

TEST(ParseClientHello, MinimalMessage) {
    auto r = parse_client_hello(hello_with(hex("00 0000 00")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->random[0], 0);
    EXPECT_EQ(r->random[31], 31);
    EXPECT_TRUE(r->session_id.empty());
    EXPECT_TRUE(r->cipher_suites.empty());
    EXPECT_TRUE(r->extensions.empty());
}

TEST(ParseClientHello, FullMessageKeepsOrderAndDuplicates) {
    // Session id 2 bytes, suites 1302 1301, two compression methods, three
    // extensions (one empty, two of the same type), then 2 stray bytes inside
    // the block and 1 after it.
    auto r =
        parse_client_hello(hello_with(hex("02 ABCD  0004 13021301  02 0001  0011"
                                          "0023 0002 BEEF  0000 0000  0023 0001 01  7777  99")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->session_id, hex("ABCD"));
    EXPECT_EQ(r->cipher_suites, (std::vector<std::uint16_t>{0x1302, 0x1301}));
    ASSERT_EQ(r->extensions.size(), 3u);
    EXPECT_EQ(r->extensions[0].ext_type, 0x23);
    EXPECT_EQ(r->extensions[0].data, hex("BEEF"));
    EXPECT_EQ(r->extensions[1].ext_type, 0);
    EXPECT_TRUE(r->extensions[1].data.empty());
    EXPECT_EQ(r->extensions[2].ext_type, 0x23);
    EXPECT_EQ(r->extensions[2].data, hex("01"));
}

TEST(ParseClientHello, OddSuiteLengthSkipsTheLastByte) {
    // The compression count is the byte after the 3 suite bytes; 01 methods then
    // an extension block with one extension.
    auto r = parse_client_hello(hello_with(hex("00 0003 130113 01 00 0005 0001 0001 AA")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->cipher_suites, (std::vector<std::uint16_t>{0x1301}));
    ASSERT_EQ(r->extensions.size(), 1u);
    EXPECT_EQ(r->extensions[0].data, hex("AA"));
}

TEST(ParseClientHello, LenientEndings) {
    // Each parses with no extensions.
    const char* tails[] = {
        "00 0000",                 // ends after the suites (no compression count)
        "00 0000 05 0000",         // compression count beyond the message
        "00 0000 00 00",           // one byte of extensions length
        "00 0000 00 0010 0001",    // extensions length past the end of the message
        "00 0000 00 0003 000000",  // extensions length below 4
        "00 0000 00 0000",
    };
    for (const char* tail : tails) {
        auto r = parse_client_hello(hello_with(hex(tail)));
        ASSERT_TRUE(r) << tail << ": " << r.error().message();
        EXPECT_TRUE(r->extensions.empty()) << tail;
    }
}

TEST(ParseClientHello, Errors) {
    struct Case {
        Bytes message;
        const char* error;
    };
    Bytes random_only = hello_with({});
    const Case cases[] = {
        {hex("010000"), "ClientHello too short"},
        {hex("02000000"), "Not a ClientHello: 0x02"},
        {hex("16000000"), "Not a ClientHello: 0x16"},
        {hex("01000000"), "Not enough bytes for random"},
        {hex("0100000003"), "Not enough bytes for random"},
        {Bytes(random_only.begin(), random_only.end() - 1), "Not enough bytes for random"},
        {random_only, "Not enough bytes for session ID"},
        {hello_with(hex("03 AABB")), "Not enough bytes for session ID"},
        {hello_with(hex("00")), "Not enough bytes for cipher suites"},
        {hello_with(hex("00 00")), "Not enough bytes for cipher suites"},
        {hello_with(hex("00 0004 1301")), "Not enough bytes for cipher suites"},
        {hello_with(hex("00 0000 00 0007 0023 0005 AABBCC")), "Not enough bytes for extension data"},
    };
    for (const auto& c : cases) {
        auto r = parse_client_hello(c.message);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(ServerHello, BuildSetAndSerialize) {
    auto client = parse_client_hello(hello_with(hex("00 0004 13021301 00")));
    ASSERT_TRUE(client);
    TlsServerHello hello = build_tls_server_hello(*client);
    EXPECT_EQ(hello.cipher_suite, 0x1302);
    EXPECT_TRUE(hello.session_id.empty());
    EXPECT_EQ(serialize_tls_server_hello(hello).size(), 47u);

    std::array<std::uint8_t, 32> id;
    for (int i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    set_session_id(hello, id);
    SharedBytes record = serialize_tls_server_hello(hello);
    ASSERT_EQ(record.size(), 79u);
    Bytes expected = hex("160303004A 02000046 0303");
    expected.insert(expected.end(), hello.random.begin(), hello.random.end());
    expected.push_back(32);
    expected.insert(expected.end(), id.begin(), id.end());
    expected.insert(expected.end(), {0x13, 0x02, 0x00});
    EXPECT_EQ(record.to_vector(), expected);

    // What the record says about itself is what a TLS client would read.
    auto header = parse_tls_record_header(std::span<const std::uint8_t, 5>(record.data(), 5));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->content_type, ContentType::Handshake);
    EXPECT_EQ(header->length, record.size() - 5);
}

TEST(ServerHello, DefaultsAndFreshRandom) {
    TlsClientHello client;
    client.session_id = hex("0102030405");
    TlsServerHello a = build_tls_server_hello(client);
    TlsServerHello b = build_tls_server_hello(client);
    EXPECT_EQ(a.cipher_suite, 0x1301);
    EXPECT_EQ(a.session_id, client.session_id);
    EXPECT_NE(a.random, b.random);
}
