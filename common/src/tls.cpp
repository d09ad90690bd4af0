// TLS record headers and application-data wrapping.
#include "velmora/tls.hpp"

#include <cstring>
#include <memory>

namespace velmora {

std::string_view content_type_name(ContentType type) noexcept {
    switch (type) {
        case ContentType::ChangeCipherSpec: return "ChangeCipherSpec";
        case ContentType::Alert: return "Alert";
        case ContentType::Handshake: return "Handshake";
        case ContentType::ApplicationData: return "ApplicationData";
    }
    return "Unknown";
}

Result<TlsRecordHeader> parse_tls_record_header(std::span<const std::uint8_t, TLS_RECORD_HEADER_LEN> header) {
    const std::uint8_t type = header[0];
    if (type < 20 || type > 23) return fail("Invalid TLS content type: 0x{:02x}", type);
    return TlsRecordHeader{
        .content_type = static_cast<ContentType>(type),
        .legacy_version = static_cast<std::uint16_t>((header[1] << 8) | header[2]),
        .length = static_cast<std::uint16_t>((header[3] << 8) | header[4]),
    };
}

void write_tls_record_header(std::span<std::uint8_t, TLS_RECORD_HEADER_LEN> out, std::size_t fragment_len) noexcept {
    out[0] = static_cast<std::uint8_t>(ContentType::ApplicationData);
    out[1] = 0x03;
    out[2] = 0x03;
    out[3] = static_cast<std::uint8_t>(fragment_len >> 8);
    out[4] = static_cast<std::uint8_t>(fragment_len);
}

std::expected<SharedBytes, FrameError> wrap_tls_record(ByteSpan data) {
    if (data.size() > MAX_TLS_RECORD_LEN) return std::unexpected(FrameError::too_large());
    const std::size_t total = data.size() + TLS_RECORD_HEADER_LEN;
    // One allocation for the bytes and their owner together.
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(total);
    write_tls_record_header(std::span<std::uint8_t, TLS_RECORD_HEADER_LEN>(block.get(), TLS_RECORD_HEADER_LEN),
                            data.size());
    if (!data.empty()) std::memcpy(block.get() + TLS_RECORD_HEADER_LEN, data.data(), data.size());
    const std::uint8_t* p = block.get();
    return SharedBytes(std::move(block), p, total);
}

}  // namespace velmora
