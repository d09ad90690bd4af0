// The frame codec.
#include "velmora/frame.hpp"

#include <cstring>

namespace velmora {

std::string_view packet_type_name(PacketType type) noexcept {
    switch (type) {
        case PacketType::ClientHello:
            return "ClientHello";
        case PacketType::ServerHello:
            return "ServerHello";
        case PacketType::Data:
            return "Data";
        case PacketType::Ping:
            return "Ping";
        case PacketType::Pong:
            return "Pong";
        case PacketType::Reject:
            return "Reject";
        case PacketType::Disconnect:
            return "Disconnect";
    }
    // Reached only for a value that is none of the enumerators, such as a cast from an unchecked
    // byte.
    return "Unknown";
}

std::optional<PacketType> packet_type_from_byte(std::uint8_t byte) noexcept {
    // Accepts exactly the enumerator values, 1 to 6 and 255.
    if ((byte >= 1 && byte <= 6) || byte == 255) return static_cast<PacketType>(byte);
    return std::nullopt;
}

std::string FrameError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("IO error: {}", io_text_);
        case Kind::InvalidPacketType:
            return fmt::format("Invalid packet type: {}", byte_);
        case Kind::TooLarge:
            break;
    }
    return "Frame too large";
}

std::string FrameError::debug_string() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("Io({})", io_text_);
        case Kind::InvalidPacketType:
            return fmt::format("InvalidPacketType({})", byte_);
        case Kind::TooLarge:
            break;
    }
    return "TooLarge";
}

namespace {

// A length field that decode_frame refuses before anything is consumed, so
// the bytes stay as received (a camouflage hand-over replays them
// unchanged): one above the limit, or 0, which would mean a frame without
// its type byte.
bool length_refused(std::uint32_t len) noexcept { return len > MAX_FRAME_LEN || len == 0; }

}  // namespace

bool frame_complete(ByteSpan buffered) noexcept {
    if (buffered.size() < 4) return false;
    const std::uint32_t len = load_be32(buffered.data());
    // The length field counts the type byte and payload but not itself, so a field of 10 needs 14
    // buffered bytes.
    return length_refused(len) || buffered.size() >= std::size_t{len} + 4;
}

// Returns nullopt while the 4-byte length field is incomplete, nothing yet without reserving;
// otherwise checks the length before consuming anything, reserves on a partial frame, then cuts
// the type byte and payload off the front.
DecodeResult decode_frame(RecvBuffer& buffer) {
    const std::size_t buffered = buffer.size();
    if (buffered < 4) return std::nullopt;
    const std::uint8_t* front = buffer.data().data();
    const std::uint32_t len = load_be32(front);
    // Refused before any consume, so a caller can still hand the untouched bytes on.
    if (length_refused(len)) return std::unexpected(FrameError::too_large());
    // Example: a field of 3 gives 7 bytes in all: 4 length bytes, 1 type byte, 2 payload bytes.
    const std::size_t total = std::size_t{len} + 4;
    if (buffered < total) {
        // Exactly the missing bytes, so the next read lands in place.
        buffer.reserve(total - buffered);
        return std::nullopt;
    }
    const std::uint8_t type_byte = front[4];
    // The header goes before the type check, so on InvalidPacketType the frame's payload bytes are
    // left at the front of the buffer.
    buffer.consume(FRAME_HEADER_LEN);
    const auto type = packet_type_from_byte(type_byte);
    if (!type) return std::unexpected(FrameError::invalid_packet_type(type_byte));
    // len is at least 1 here, so len - 1 cannot wrap; split_to shares the receive block instead of
    // copying.
    return Frame{buffer.split_to(len - 1), *type};
}

std::expected<void, FrameError> encode_frame(Bytes& out, const Frame& frame, bool stealth) {
    // On TooLarge the inline encoder has left `out` unchanged, so nothing is copied.
    auto payload = encode_frame(out, frame.packet_type, frame.payload.size(), stealth);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!frame.payload.empty()) std::memcpy(payload->data(), frame.payload.data(), frame.payload.size());
    return {};
}

std::expected<Frame, FrameError> new_frame(PacketType packet_type, Bytes&& payload) {
    if (payload.size() > MAX_FRAME_PAYLOAD) {
        // Moving into a local consumes the argument on this path too, as the frame does on
        // success.
        Bytes dropped = std::move(payload);
        return std::unexpected(FrameError::too_large());
    }
    return Frame{SharedBytes::from_vector(std::move(payload)), packet_type};
}

}  // namespace velmora
