// Frame codec and TLS record layer.
#include "velmora/frame.hpp"

#include <gtest/gtest.h>

#include "hex_util.hpp"
#include "velmora/tls.hpp"

using namespace velmora;
using wire_test::hex;

namespace {

// Tests that check growth pass a capacity close to the byte count, so any reserve shows in
// capacity or spare; the default 64 leaves room for the short frames used elsewhere.
RecvBuffer buffer_of(const Bytes& bytes, std::size_t capacity = 64) {
    RecvBuffer buf(capacity);
    buf.append(bytes);
    return buf;
}

}  // namespace

// Fewer than 4 bytes cannot hold the length field, so decode_frame succeeds with an empty
// optional, meaning more bytes are needed, and it neither consumes bytes nor reserves room.
TEST(DecodeFrame, PartialHeaderGivesNothingAndTouchesNothing) {
    for (std::size_t n = 0; n <= 3; ++n) {
        RecvBuffer buf = buffer_of(Bytes(n, 0), 4);
        const auto cap = buf.capacity();
        auto r = decode_frame(buf);
        ASSERT_TRUE(r.has_value()) << n;
        EXPECT_FALSE(r->has_value()) << n;
        EXPECT_EQ(buf.size(), n);
        EXPECT_EQ(buf.capacity(), cap);
    }
}

// Length 0x0A covers the type byte and 9 payload bytes, so the whole frame is 4 + 10 = 14 bytes; 9
// are present, 5 are missing, and with capacity 9 (no spare) decode_frame must reserve at least
// those 5.
TEST(DecodeFrame, PartialFrameReservesExactlyTheMissingBytes) {
    RecvBuffer buf = buffer_of(hex("0000000A03 01020304"), 9);
    ASSERT_EQ(buf.spare(), 0u);
    auto r = decode_frame(buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(buf.size(), 9u);
    EXPECT_GE(buf.spare(), 5u);
    // Room already there: nothing changes.
    RecvBuffer roomy = buffer_of(hex("0000000A03 01020304"), 100);
    const auto cap = roomy.capacity();
    ASSERT_TRUE(decode_frame(roomy).has_value());
    EXPECT_EQ(roomy.capacity(), cap);
}

// Three pieces side by side: a Ping whose length 1 is only the type byte, a Data frame of length 4
// (type plus AABBCC), and one stray byte too short for a header, which stays in the buffer.
TEST(DecodeFrame, CutsFramesOneAtATimeWithoutCopying) {
    RecvBuffer buf = buffer_of(hex("0000000104 00000004 03AABBCC FF"));
    const std::uint8_t* storage = buf.data().data();
    auto first = decode_frame(buf);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->packet_type, PacketType::Ping);
    EXPECT_TRUE((*first)->payload.empty());
    auto second = decode_frame(buf);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->packet_type, PacketType::Data);
    EXPECT_EQ((*second)->payload.to_vector(), hex("AABBCC"));
    // The Ping frame takes 5 bytes and the Data frame's length and type 5 more, so its payload
    // starts at offset 10 of the original storage.
    EXPECT_EQ((*second)->payload.data(), storage + 10);  // a view into the receive buffer
    auto third = decode_frame(buf);
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->has_value());
    EXPECT_EQ(buf.size(), 1u);
}

// Length 0x00010000 = 65536 is the type byte plus 65535 payload bytes, the largest accepted; the
// capacity equals the input size, so the frame is cut without growth.
TEST(DecodeFrame, LargestFrameAndOversizedLength) {
    Bytes big = hex("0001000003");
    big.resize(big.size() + 65535, 0x5A);
    RecvBuffer buf = buffer_of(big, big.size());
    auto r = decode_frame(buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->payload.size(), 65535u);
    EXPECT_TRUE(buf.empty());

    // Too large however many bytes follow, with everything left in place.
    for (std::size_t extra : {0u, 10u, 70000u}) {
        // Length 0x00010001 would carry a 65536-byte payload, one over the limit; it is refused
        // from the header alone, whether 0, 10 or 70000 bytes follow.
        Bytes bytes = hex("0001000103");
        bytes.resize(bytes.size() + extra, 0);
        RecvBuffer b = buffer_of(bytes, bytes.size());
        auto e = decode_frame(b);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind(), FrameError::Kind::TooLarge);
        EXPECT_EQ(b.size(), bytes.size());
    }
}

// A zero length leaves no room even for the type byte; it is reported under the TooLarge kind, and
// the valid Ping frame behind it stays unread with all 9 bytes left.
TEST(DecodeFrame, ZeroLengthIsRefusedWithNothingConsumed) {
    RecvBuffer buf = buffer_of(hex("00000000 0000000104"));
    auto r = decode_frame(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FrameError::Kind::TooLarge);
    EXPECT_EQ(buf.size(), 9u);
}

TEST(DecodeFrame, PacketTypeBytes) {
    struct Case {
        std::uint8_t byte;
        std::optional<PacketType> type;
    };
    const Case cases[] = {{0, {}},
                          {1, PacketType::ClientHello},
                          {2, PacketType::ServerHello},
                          {3, PacketType::Data},
                          {4, PacketType::Ping},
                          {5, PacketType::Pong},
                          {6, PacketType::Reject},
                          {7, {}},
                          {254, {}},
                          {255, PacketType::Disconnect}};
    for (const auto& c : cases) {
        // Length 3 covers the type byte and EEFF; the trailing 0x11 lies outside the frame, so a
        // refused type leaves 8 - 5 = 3 bytes (EE FF 11).
        Bytes bytes = {0, 0, 0, 3, c.byte, 0xEE, 0xFF, 0x11};
        RecvBuffer buf = buffer_of(bytes);
        auto r = decode_frame(buf);
        if (c.type) {
            ASSERT_TRUE(r && *r) << int(c.byte);
            EXPECT_EQ((*r)->packet_type, *c.type);
            EXPECT_EQ((*r)->payload.to_vector(), hex("EEFF"));
        } else {
            ASSERT_FALSE(r.has_value()) << int(c.byte);
            EXPECT_EQ(r.error(), FrameError::invalid_packet_type(c.byte));
            EXPECT_EQ(r.error().to_string(), "Invalid packet type: " + std::to_string(c.byte));
            // The header is consumed, the payload stays.
            EXPECT_EQ(buf.size(), 3u);
        }
    }
}

TEST(FrameError, DisplayAndDebugForms) {
    EXPECT_EQ(FrameError::io("EOF").to_string(), "IO error: EOF");
    EXPECT_EQ(FrameError::too_large().to_string(), "Frame too large");
    EXPECT_EQ(FrameError::io("EOF").debug_string(), "Io(EOF)");
    EXPECT_EQ(FrameError::invalid_packet_type(7).debug_string(), "InvalidPacketType(7)");
    EXPECT_EQ(FrameError::too_large().debug_string(), "TooLarge");
    // context() puts the new message in front, so chain() lists the outermost message first and
    // the frame error's display form last.
    Error wrapped = Error(FrameError::io("EOF")).context("Failed to read frame");
    EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"Failed to read frame", "IO error: EOF"}));
    EXPECT_EQ(fmt::format("Expected ClientHello, got {}", PacketType::Disconnect),
              "Expected ClientHello, got Disconnect");
}

TEST(EncodeFrame, LayoutAndRoundTrip) {
    Bytes pong;
    // An empty Pong is only the header: length 1 for the type byte, then type 0x05.
    ASSERT_TRUE(encode_frame(pong, Frame{SharedBytes(), PacketType::Pong}, false));
    EXPECT_EQ(pong, hex("0000000105"));
    auto frame = new_frame(PacketType::Data, hex("AABBCC"));
    ASSERT_TRUE(frame);
    Bytes wire;
    ASSERT_TRUE(encode_frame(wire, *frame, false));
    EXPECT_EQ(wire, hex("0000000403AABBCC"));
    RecvBuffer buf = buffer_of(wire);
    auto back = decode_frame(buf);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->payload, frame->payload);
}

// Writers batch frames into one buffer and seal straight into the payload's place.
TEST(EncodeFrame, AppendsBehindTheBufferAndHandsOutThePayloadsPlace) {
    for (bool stealth : {false, true}) {
        SCOPED_TRACE(stealth ? "stealth" : "plain");
        Bytes out = hex("EE");
        // This form writes only the headers and returns a span over the payload's place at the end
        // of out for the caller to fill; growing out afterwards may move its storage and leave the
        // span dangling.
        auto room = encode_frame(out, PacketType::Data, 3, stealth);
        ASSERT_TRUE(room);
        ASSERT_EQ(room->size(), 3u);
        EXPECT_EQ(room->data(), out.data() + out.size() - 3);
        const Bytes payload = hex("AABBCC");
        std::copy(payload.begin(), payload.end(), room->begin());
        // In stealth mode a record header 17 0303 0008 goes first, and its length 8 is the whole
        // frame: 4 length bytes, 1 type byte, 3 payload bytes.
        EXPECT_EQ(out, stealth ? hex("EE 1703030008 0000000403AABBCC") : hex("EE 0000000403AABBCC"));
    }
}

// Plain: the frame limit (65535 payload bytes). Stealth: the frame must fit
// one record too (65535 frame bytes, a 65530-byte payload).
TEST(EncodeFrame, LimitsOfBothModes) {
    struct Case {
        std::size_t payload;
        bool stealth;
        bool fits;
    };
    for (const Case& c : {Case{65535, false, true}, Case{65536, false, false}, Case{65530, true, true},
                          Case{65531, true, false}, Case{65536, true, false}}) {
        SCOPED_TRACE(fmt::format("{} bytes, stealth {}", c.payload, c.stealth));
        Bytes out = hex("EE");
        auto room = encode_frame(out, PacketType::Data, c.payload, c.stealth);
        ASSERT_EQ(room.has_value(), c.fits);
        if (!c.fits) {
            EXPECT_EQ(room.error().kind(), FrameError::Kind::TooLarge);
            EXPECT_EQ(out, hex("EE"));  // nothing written
            continue;
        }
        // After the leading EE, headers add 5 bytes (length and type) in plain mode and 10 in
        // stealth mode (record header plus frame header).
        EXPECT_EQ(out.size(), 1 + c.payload + (c.stealth ? 10 : 5));
    }
    // The largest record: a 65540-byte record whose length field is FF FF.
    Bytes record;
    ASSERT_TRUE(encode_frame(record, PacketType::Data, 65530, true));
    ASSERT_EQ(record.size(), 65540u);
    // The record length FFFF = 65535 is the whole frame: the 4-byte length field 0000FFFB = 65531
    // (type plus 65530 payload) plus those 31 bytes; with the 5-byte record header that makes
    // 65540.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 10), hex("17 0303 FFFF 0000FFFB 03"));
}

TEST(NewFrame, PayloadLimit) {
    // new_frame checks only the plain frame limit; the smaller stealth record limit is applied
    // later by encode_frame.
    EXPECT_TRUE(new_frame(PacketType::Data, Bytes(65535)).has_value());
    auto over = new_frame(PacketType::Data, Bytes(65536));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), FrameError::Kind::TooLarge);
}

// Record header layout: a content type byte, a 2-byte version and a 2-byte length, big-endian; the
// last good case sets every version and length bit.
TEST(TlsRecordHeader, ParsesKnownTypesAndRefusesOthers) {
    struct Case {
        const char* header;
        ContentType type;
        std::uint16_t version, length;
    };
    const Case ok[] = {{"1703030000", ContentType::ApplicationData, 0x0303, 0},
                       {"1603010200", ContentType::Handshake, 0x0301, 512},
                       {"1403030001", ContentType::ChangeCipherSpec, 0x0303, 1},
                       {"1503030002", ContentType::Alert, 0x0303, 2},
                       {"17FFFFFFFF", ContentType::ApplicationData, 0xFFFF, 65535}};
    for (const auto& c : ok) {
        auto h = wire_test::fixed<5>(c.header);
        auto r = parse_tls_record_header(h);
        ASSERT_TRUE(r) << c.header;
        EXPECT_EQ(r->content_type, c.type);
        EXPECT_EQ(r->legacy_version, c.version);
        EXPECT_EQ(r->length, c.length);
    }
    // 0x13 and 0x18 sit just outside the accepted 0x14..0x17; the bad bytes are written in
    // lowercase because the error message prints them that way.
    for (const char* bad : {"13", "18", "00", "ff"}) {
        auto h = wire_test::fixed<5>(std::string(bad) + "03030005");
        auto r = parse_tls_record_header(h);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), std::string("Invalid TLS content type: 0x") + bad);
    }
    EXPECT_EQ(fmt::format("{}", ContentType::Handshake), "Handshake");
}

TEST(EncodeFrame, StealthFramesTravelInOneApplicationDataRecord) {
    Bytes pong;
    ASSERT_TRUE(encode_frame(pong, Frame{SharedBytes(), PacketType::Pong}, true));
    EXPECT_EQ(pong, hex("1703030005 0000000105"));
    auto header = parse_tls_record_header(ByteSpan(pong).first<TLS_RECORD_HEADER_LEN>());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->content_type, ContentType::ApplicationData);
    EXPECT_EQ(header->length, 5u);
}

// A sealed Data frame of n plaintext bytes in stealth mode: it must fit one record.
TEST(EncodeFrame, StealthDataPlaintextLimit) {
    // Each plaintext gets the 28 sealing bytes added: 65502 + 28 = 65530, the stealth payload
    // limit, fits one record, while 65503 and 65507 give 65531 and 65535, which fit a plain frame
    // but not one record.
    for (std::size_t plaintext : {65502u, 65503u, 65507u}) {
        auto frame = new_frame(PacketType::Data, Bytes(plaintext + 28));
        ASSERT_TRUE(frame) << plaintext;  // fits a frame without stealth
        Bytes plain, record;
        EXPECT_TRUE(encode_frame(plain, *frame, false)) << plaintext;
        EXPECT_EQ(encode_frame(record, *frame, true).has_value(), plaintext == 65502u) << plaintext;
    }
}
