// Frame I/O over loopback: the session's packet reads in both modes, the
// handshake's record reads and transcript, frame writes and the halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connection/connection.hpp"
#include "loopback.hpp"
#include "support/test_client.hpp"

namespace velmora::test {
namespace {

// A key of 32 identical bytes, so each test key is named by its fill value.
Key32 test_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> b{};
    b.fill(fill);
    return Key32(std::span<const std::uint8_t, 32>(b));
}

// The peer seals under 1, the server under 2.
SessionKeys test_keys() { return SessionKeys{test_key(2), test_key(1)}; }

// A Data payload sealed under test_key(1), as the peer would send it.
Bytes sealed(std::string_view text, std::uint64_t counter = 0) {
    // The payload is the nonce built from the counter, followed by the ciphertext. A reader takes
    // the nonce from the first NONCE_LEN bytes.
    const Nonce nonce = counter_nonce(counter);
    auto ct = aead_encrypt(test_key(1), nonce, as_bytes(text));
    Bytes payload(NONCE_LEN + ct->size());
    std::memcpy(payload.data(), nonce.data(), NONCE_LEN);
    std::memcpy(payload.data() + NONCE_LEN, ct->data(), ct->size());
    return payload;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A TLS-style record: content type, the version bytes 0x03 0x03, a two-byte big-endian body
// length, then the body. For a 300-byte body, bytes 3 and 4 are 0x01 0x2c. Type 0x17 is the only
// one the session reader accepts in the error cases below.
Bytes record(ByteSpan body, std::uint8_t type = 0x17) {
    Bytes out(5 + body.size());
    out[0] = type;
    out[1] = 0x03;
    out[2] = 0x03;
    out[3] = static_cast<std::uint8_t>(body.size() >> 8);
    out[4] = static_cast<std::uint8_t>(body.size());
    if (!body.empty()) std::memcpy(out.data() + 5, body.data(), body.size());
    return out;
}

// Packets as text ("ping" for a ping), up to the first error, whose text ends the list.
std::vector<std::string> read_packets(Loopback& server, bool stealth, const Bytes& sent, bool close_after) {
    // stealth is set on the connection before split_connection takes it over, since the reader's
    // framing follows that flag.
    auto served = server.serve([stealth](Connection& c) -> asio::awaitable<std::vector<std::string>> {
        c.stealth = stealth;
        auto [reader, writer] = split_connection(std::move(c), test_keys());
        std::vector<std::string> out;
        // Reading continues until the first error, whose text is the last entry, so every case
        // ends in an error line.
        for (;;) {
            auto packet = co_await reader.read_packet();
            if (!packet) {
                out.push_back("error: " + packet.error().message());
                co_return out;
            }
            if (std::holds_alternative<PingIndication>(*packet)) {
                out.push_back("ping");
            } else {
                const SharedBytes& p = std::get<SharedBytes>(*packet);
                out.emplace_back(p.begin(), p.end());
            }
        }
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    EXPECT_TRUE(client.has_value());
    EXPECT_TRUE(client->send_raw(sent).has_value());
    // Shutting the client's send side turns the end of the input into an EOF error. Without it,
    // the case must fail on the bytes alone, or the read would wait.
    if (close_after) client->shutdown_send();
    return take(served);
}

TEST(ReadPacket, FramesAcrossRecordsAndReads) {
    Loopback server;
    const Bytes a = wire_frame(PacketType::Data, sealed("first"), false);
    const Bytes b = wire_frame(PacketType::Data, sealed("second", 1), false);
    // A Ping is reported as a PingIndication whatever its payload.
    const Bytes ping = wire_frame(PacketType::Ping, Bytes{1, 2, 3}, false);
    // Pong, Reject, ServerHello and Disconnect frames are consumed by read_packet without
    // producing an entry.
    const Bytes skipped = concat(
        {wire_frame(PacketType::Pong, {}, false), wire_frame(PacketType::Reject, Bytes{1}, false),
         wire_frame(PacketType::ServerHello, {}, false), wire_frame(PacketType::Disconnect, {}, false)});
    // Two frames in one record; a frame split over two records; an empty record.
    const Bytes stealth_stream =
        concat({record(concat({a, ping})), record({}), record(ByteSpan(b.data(), 7)),
                record(ByteSpan(b.data() + 7, b.size() - 7)), record(skipped), record(a)});
    // A frame header is a four-byte length that counts the type byte, followed by that type byte.
    // Splitting b after 7 bytes puts its 5-byte header and 2 payload bytes in the first record.
    // The empty record is skipped. At the close, stealth mode reports "early eof" and plain mode
    // reports "EOF".
    EXPECT_EQ(read_packets(server, true, stealth_stream, true),
              (std::vector<std::string>{"first", "ping", "second", "first", "error: IO error: early eof"}));
    const Bytes plain_stream = concat({a, ping, b, skipped, a});
    EXPECT_EQ(read_packets(server, false, plain_stream, true),
              (std::vector<std::string>{"first", "ping", "second", "first", "error: IO error: EOF"}));
}

// Opened packets of every size, held together until the end: a recycled
// buffer must never be handed out while a packet still lives in it.
TEST(ReadPacket, PacketsOfEverySizeStayIntactWhileHeld) {
    // The sizes sit just below, at and above 2048, plus one of 9000. 1500, 2048 and 1 come again
    // later, after packets of those sizes are already held.
    const std::vector<std::size_t> sizes{1, 20, 1500, 2047, 2048, 2049, 9000, 1500, 2048, 1};
    Bytes stream;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each packet is filled with its own letter, so bytes from another packet written into a
        // held buffer show up as the wrong letter.
        std::string text(sizes[i], static_cast<char>('a' + i));
        stream = concat({stream, wire_frame(PacketType::Data, sealed(text, i), false)});
        expected.push_back(std::move(text));
    }
    Loopback server;
    const std::size_t count = sizes.size();
    auto served = server.serve([count](Connection& c) -> asio::awaitable<std::vector<std::string>> {
        auto [reader, writer] = split_connection(std::move(c), test_keys());
        std::vector<SharedBytes> held;
        // Every packet is kept alive until all have been read, and only then converted to text.
        while (held.size() < count) {
            auto packet = co_await reader.read_packet();
            if (!packet) co_return std::vector<std::string>{packet.error().message()};
            held.push_back(std::get<SharedBytes>(*packet));
        }
        std::vector<std::string> out;
        for (const SharedBytes& p : held) out.emplace_back(p.begin(), p.end());
        co_return out;
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->send_raw(stream).has_value());
    EXPECT_EQ(take(served), expected);
}

TEST(ReadPacket, Errors) {
    struct Case {
        const char* name;
        bool stealth;
        Bytes sent;
        bool close_after;
        std::string error;
    };
    const Bytes get = {'G', 'E', 'T', ' ', '/'};
    // When the first five bytes are not a record header, the error lists them in hex, along with
    // up to the next bytes already received: three here, or none after a close. Alert and
    // handshake records are refused during the session. A record header declaring 9 bytes with
    // only 2 sent then closed gives "early eof".
    const std::vector<Case> cases{
        {"not a record, 3 bytes behind it", true, concat({get, Bytes{'a', 'b', 'c'}}), false,
         "IO error: Failed to parse TLS header: [47, 45, 54, 20, 2f]. Next 3 bytes: [61, 62, 63]"},
        {"not a record, then the close", true, get, true,
         "IO error: Failed to parse TLS header: [47, 45, 54, 20, 2f]. Next 0 bytes: []"},
        {"alert record", true, record(Bytes{2, 40}, 0x15), false,
         "IO error: Invalid TLS content type: Alert"},
        {"handshake record", true, record(Bytes{1}, 0x16), false,
         "IO error: Invalid TLS content type: Handshake"},
        {"close inside a record", true, Bytes{0x17, 3, 3, 0, 9, 0, 0}, true, "IO error: early eof"},
        {"close inside a frame", false, Bytes{0, 0, 0, 9, 3, 1}, true, "IO error: EOF"},
        {"length above the limit", false, Bytes{0, 1, 0, 1, 3}, false, "Frame too large"},
        {"bad type byte", false, Bytes{0, 0, 0, 1, 9}, false, "Invalid packet type: 9"},
        {"11-byte Data payload", false, wire_frame(PacketType::Data, Bytes(11, 0), false), false,
         "Short packet"},
        {"12-byte Data payload", false, wire_frame(PacketType::Data, Bytes(12, 0), false), false,
         "Decryption failed: Decryption error"},
        {"27-byte Data payload", true, wire_frame(PacketType::Data, Bytes(27, 0), true), false,
         "Decryption failed: Decryption error"},
        {"tampered Data", false,
         [] {
             Bytes f = wire_frame(PacketType::Data, sealed("x"), false);
             // Flipping the top bit of the last byte breaks authentication, so opening the payload
             // fails.
             f.back() ^= 0x80;
             return f;
         }(),
         false, "Decryption failed: Decryption error"},
    };
    // One Loopback serves every case in turn, one connection per read_packets call.
    Loopback server;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(read_packets(server, tc.stealth, tc.sent, tc.close_after),
                  std::vector<std::string>{"error: " + tc.error});
    }
}

// Only handshake records are appended to the transcript, header included. Application data is left
// out. A record of another type than the one requested fails with a bare "Invalid TLS content
// type", without naming the type.
TEST(ReadTlsRecord, TranscriptHoldsHandshakeRecordsOnly) {
    Loopback server;
    struct Read {
        Result<Bytes> first, second, third;
        Bytes transcript;
    };
    auto served = server.serve([](Connection& c) -> asio::awaitable<Read> {
        Read r;
        r.first = co_await read_tls_record(c, ContentType::Handshake);
        r.second = co_await read_tls_record(c, ContentType::ApplicationData);
        r.third = co_await read_tls_record(c, ContentType::ApplicationData);
        r.transcript = c.transcript;
        co_return r;
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    const Bytes hello = record(Bytes{1, 2, 3}, 0x16);
    ASSERT_TRUE(client->send_raw(concat({hello, record(Bytes{9}), record(Bytes{5}, 0x16)})).has_value());
    Read r = take(served);
    ASSERT_TRUE(r.first.has_value());
    EXPECT_EQ(*r.first, (Bytes{1, 2, 3}));
    ASSERT_TRUE(r.second.has_value());
    EXPECT_EQ(*r.second, Bytes{9});
    ASSERT_FALSE(r.third.has_value());
    EXPECT_EQ(r.third.error().message(), "Invalid TLS content type");
    // The transcript is all 8 bytes of the first record, and the third record, though a handshake,
    // was refused and is absent.
    EXPECT_EQ(r.transcript, hello);
}

TEST(ReadTlsRecord, HeaderErrors) {
    Loopback server;
    // An unknown first byte is named in hex. A full header declaring 4 bytes followed by only 1,
    // or a header cut off after 2 bytes, both end in "early eof" once the client closes.
    for (auto [sent, error] :
         {std::pair{Bytes{0x47, 0x45, 0x54, 0x20, 0x2f}, "Invalid TLS content type: 0x47"},
          std::pair{Bytes{0x16, 3, 1, 0, 4, 1}, "early eof"}, std::pair{Bytes{0x16, 3}, "early eof"}}) {
        SCOPED_TRACE(error);
        auto served = server.serve([](Connection& c) -> asio::awaitable<Result<Bytes>> {
            co_return co_await read_tls_record(c, ContentType::Handshake);
        });
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->send_raw(sent).has_value());
        client->shutdown_send();
        auto r = take(served);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), error);
    }
}

TEST(ReadHandshakeFrame, LeavesLaterBytesBuffered) {
    Loopback server;
    auto served = server.serve([](Connection& c) -> asio::awaitable<std::pair<PacketType, std::size_t>> {
        // Only one frame is taken from the buffer. The 8-byte ClientHello frame, a 5-byte header
        // plus 3 payload bytes, is consumed, and the Ping frame that follows stays in read_buf.
        auto f = co_await read_handshake_frame(c);
        co_return std::pair{f->packet_type, c.read_buf.size()};
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client
                    ->send_raw(concat({wire_frame(PacketType::ClientHello, Bytes(3, 0), false),
                                       wire_frame(PacketType::Ping, {}, false)}))
                    .has_value());
    auto [type, left] = take(served);
    EXPECT_EQ(type, PacketType::ClientHello);
    EXPECT_EQ(left, 5u);
}

TEST(SendFrame, PlainStealthAndBatchedWrites) {
    Loopback server;
    auto served = server.serve([](Connection& c) -> asio::awaitable<Status> {
        const Frame pong{SharedBytes(), PacketType::Pong};
        // The first Pong is written plain. After stealth is set, the same frame goes out inside
        // one application-data record with a 5-byte length.
        if (auto st = co_await send_frame(c, pong); !st) co_return st;
        c.stealth = true;
        if (auto st = co_await send_frame(c, pong); !st) co_return st;
        // A frame that does not fit one record is refused and nothing is written.
        auto big = new_frame(PacketType::Data, Bytes(65531, 0));
        auto refused = co_await send_frame(c, *big);
        if (refused || refused.error().message() != "Frame too large")
            co_return fail("big frame not refused");
        // The connection is split only after the direct sends, since split_connection moves it
        // into the halves.
        auto [reader, writer] = split_connection(std::move(c), test_keys());
        Bytes one, two;
        if (!encode_frame(one, Frame{SharedBytes::copy_of(Bytes{7}), PacketType::Ping}, true) ||
            !encode_frame(two, pong, true))
            co_return fail("frames not encoded");
        // Both encoded frames are written in one write_encoded call, yet each keeps its own
        // record, as the expected bytes show.
        const std::array<asio::const_buffer, 2> batch{asio::buffer(one), asio::buffer(two)};
        co_return co_await writer.write_encoded(batch);
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(take(served).has_value());
    // The client reads until the server side closes, and nothing from the refused frame appears in
    // what it receives.
    auto received = client->recv_until_eof();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, (Bytes{0,    0, 0, 1, 5,                    // plain Pong
                                0x17, 3, 3, 0, 5, 0, 0, 0, 1, 5,     // Pong in a record
                                0x17, 3, 3, 0, 6, 0, 0, 0, 2, 4, 7,  // batch: Ping with a byte
                                0x17, 3, 3, 0, 5, 0, 0, 0, 1, 5}));  // and Pong
}

TEST(SplitConnection, DroppingTheWriterHalfClosesWhileTheReaderReads) {
    Loopback server;
    auto served = server.serve([](Connection& c) -> asio::awaitable<std::string> {
        auto [reader, writer] = split_connection(std::move(c), test_keys());
        {
            // Destroying the writer half shuts the server's sending side only. The reader half
            // stays usable afterwards.
            ConnectionWriter gone = std::move(writer);
        }
        auto packet = co_await reader.read_packet();
        if (!packet) co_return packet.error().message();
        const SharedBytes& p = std::get<SharedBytes>(*packet);
        co_return std::string(p.begin(), p.end());
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    // The client sees end of file with no bytes before it sends anything, so the shutdown happens
    // while the reader is still waiting.
    auto received = client->recv_until_eof();  // the server's sending side is shut
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->empty());
    ASSERT_TRUE(client->send_raw(wire_frame(PacketType::Data, sealed("still read"), false)).has_value());
    EXPECT_EQ(take(served), "still read");
}

// The halves take the session keys over; what they were moved out of holds
// zeros, so no copy outlives the halves that use them.
TEST(SplitConnection, TakesTheKeysAndLeavesZerosBehind) {
    Loopback server;
    auto served = server.serve([](Connection& c) -> asio::awaitable<std::string> {
        SessionKeys keys = test_keys();
        auto [reader, writer] = split_connection(std::move(c), std::move(keys));
        const Bytes zeros(32, 0);
        // keys is read after the move on purpose: the moved-from keys must hold only zeros.
        if (!std::equal(zeros.begin(), zeros.end(), keys.s2c.data()) ||
            !std::equal(zeros.begin(), zeros.end(), keys.c2s.data()))
            co_return "keys left behind";
        Bytes wire;
        // append_data_frame seals the text into wire, and write_encoded then sends those bytes
        // unchanged.
        if (!writer.append_data_frame(as_bytes("to the peer"), wire)) co_return "not sealed";
        if (auto st = co_await writer.write_encoded(ByteSpan(wire)); !st) co_return st.error().message();
        auto packet = co_await reader.read_packet();
        if (!packet) co_return packet.error().message();
        const SharedBytes& p = std::get<SharedBytes>(*packet);
        co_return std::string(p.begin(), p.end());
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->send_raw(wire_frame(PacketType::Data, sealed("from the peer"), false)).has_value());
    EXPECT_EQ(take(served), "from the peer");
    // The writer sealed under s2c (2) with counter 0.
    auto frame = client->recv_frame();
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    ASSERT_EQ(frame->packet_type, PacketType::Data);
    // The payload's first NONCE_LEN bytes are the nonce, so only the rest is decrypted, with the
    // nonce rebuilt from counter 0.
    auto plain = aead_decrypt(test_key(2), counter_nonce(0), frame->payload.span().subspan(NONCE_LEN));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "to the peer");
}

}  // namespace
}  // namespace velmora::test
