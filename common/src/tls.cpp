// TLS record headers.
#include "velmora/tls.hpp"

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

}  // namespace velmora
