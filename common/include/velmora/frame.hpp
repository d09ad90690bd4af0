// The frame codec: every message of the VPN protocol is one frame.
//
//   [L: u32 big-endian = 1 + payload length][type: u8][payload: L - 1 bytes]
//
// decode_frame cuts whole frames off the front of a connection's receive
// buffer without copying their payloads; encode_frame appends one frame (in
// stealth mode inside its TLS record) to a buffer of the caller's. Both ends
// and every writer use these two. The codec keeps no state and never touches
// a socket.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/bytes.hpp"
#include "velmora/error.hpp"

namespace velmora {

enum class PacketType : std::uint8_t {
    ClientHello = 1,
    ServerHello = 2,
    Data = 3,
    Ping = 4,
    Pong = 5,
    Reject = 6,
    Disconnect = 255,
};

// The variant name ("ClientHello", "Data", ...).
std::string_view packet_type_name(PacketType type) noexcept;
// The packet type with this wire value, or nullopt (0 and 7 to 254).
std::optional<PacketType> packet_type_from_byte(std::uint8_t byte) noexcept;

// Largest length field accepted: the type byte plus a 65535-byte payload.
inline constexpr std::size_t MAX_FRAME_LEN = 65536;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = MAX_FRAME_LEN - 1;
// Length field plus type byte.
inline constexpr std::size_t FRAME_HEADER_LEN = 5;

// Of the TLS record layer (velmora/tls.hpp), what the encoder needs to put a
// frame in its record in stealth mode: the header size, and the most fragment
// bytes one record carries.
inline constexpr std::size_t TLS_RECORD_HEADER_LEN = 5;
inline constexpr std::size_t MAX_TLS_RECORD_LEN = 65535;

struct Frame {
    SharedBytes payload;
    PacketType packet_type = PacketType::Data;
};

// The codec's error. `Io` is made by the connection layer from socket errors
// and the peer's end of stream (text "EOF"); the codec itself makes
// `InvalidPacketType` and `TooLarge`.
class FrameError {
public:
    enum class Kind : std::uint8_t { Io, InvalidPacketType, TooLarge };

    static FrameError io(std::string io_error_text) {
        return FrameError(Kind::Io, 0, std::move(io_error_text));
    }
    static FrameError invalid_packet_type(std::uint8_t byte) {
        return FrameError(Kind::InvalidPacketType, byte, {});
    }
    static FrameError too_large() { return FrameError(Kind::TooLarge, 0, {}); }

    Kind kind() const noexcept { return kind_; }
    // The offending byte of `InvalidPacketType`.
    std::uint8_t type_byte() const noexcept { return byte_; }
    // The I/O error's own text of `Io`.
    const std::string& io_text() const noexcept { return io_text_; }

    // "IO error: {}", "Invalid packet type: {}" (decimal), "Frame too large".
    std::string to_string() const;
    // "Io(...)", "InvalidPacketType(7)", "TooLarge".
    std::string debug_string() const;
    // The same text as an error value, so that callers can add context over it.
    Error to_error() const { return Error(to_string()); }
    operator Error() const { return to_error(); }

    friend bool operator==(const FrameError&, const FrameError&) = default;

private:
    FrameError(Kind kind, std::uint8_t byte, std::string text)
        : kind_(kind), byte_(byte), io_text_(std::move(text)) {}
    Kind kind_;
    std::uint8_t byte_;
    std::string io_text_;
};

// A frame, nothing yet (the buffer holds only part of one), or an error.
using DecodeResult = std::expected<std::optional<Frame>, FrameError>;

// Cuts at most one whole frame off the front of `buffer`. On a partial frame
// nothing is consumed and room for exactly the missing bytes is reserved. A
// length field above MAX_FRAME_LEN gives TooLarge and consumes nothing; a
// length field of 0 (no type byte) also gives TooLarge and consumes nothing,
// so the stream is left exactly as received. An invalid type byte gives
// InvalidPacketType with the 5 header bytes consumed.
DecodeResult decode_frame(RecvBuffer& buffer);

// True when decode_frame on `buffered` would need no more bytes: a whole
// frame is at its front, or a length field that it refuses at once.
bool frame_complete(ByteSpan buffered) noexcept;

// Appends to `out` the header of a frame of `type` with a payload of
// `payload_len` bytes and room for that payload, which it returns for the
// caller to fill (a sealer writes there in place). With `stealth` the frame
// is preceded by the header of the one application-data record (17 03 03,
// length) that carries it whole. A payload above MAX_FRAME_PAYLOAD, or with
// `stealth` a frame above MAX_TLS_RECORD_LEN, gives TooLarge and leaves `out`
// as it was. The span is valid until `out` next changes size.
// Always inlined: the writer calls it for every packet, and as a call with
// its error return it cost more than the header writing itself.
[[gnu::always_inline]] inline std::expected<std::span<std::uint8_t>, FrameError> encode_frame(
    Bytes& out, PacketType type, std::size_t payload_len, bool stealth) {
    if (payload_len > MAX_FRAME_PAYLOAD) return std::unexpected(FrameError::too_large());
    const std::size_t frame_len = FRAME_HEADER_LEN + payload_len;
    // A frame never spans records on the sending side.
    if (stealth && frame_len > MAX_TLS_RECORD_LEN) return std::unexpected(FrameError::too_large());
    const std::size_t start = out.size();
    out.resize(start + (stealth ? TLS_RECORD_HEADER_LEN : 0) + frame_len);
    std::uint8_t* p = out.data() + start;
    if (stealth) {
        p[0] = 0x17;  // ApplicationData
        p[1] = 0x03;
        p[2] = 0x03;
        store_be16(p + 3, static_cast<std::uint16_t>(frame_len));
        p += TLS_RECORD_HEADER_LEN;
    }
    store_be32(p, static_cast<std::uint32_t>(payload_len + 1));
    p[4] = static_cast<std::uint8_t>(type);
    return std::span<std::uint8_t>(p + FRAME_HEADER_LEN, payload_len);
}
// The same with the frame's payload copied in.
std::expected<void, FrameError> encode_frame(Bytes& out, const Frame& frame, bool stealth);

// A frame holding `payload`, or TooLarge above MAX_FRAME_PAYLOAD bytes.
std::expected<Frame, FrameError> new_frame(PacketType packet_type, Bytes&& payload);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::PacketType> : fmt::formatter<std::string_view> {
    auto format(velmora::PacketType t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velmora::packet_type_name(t), ctx);
    }
};

template <>
struct fmt::formatter<velmora::FrameError> : fmt::formatter<std::string_view> {
    auto format(const velmora::FrameError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
