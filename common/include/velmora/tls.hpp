// TLS camouflage: record headers, application-data wrapping, and the
// ClientHello / forged ServerHello of the stealth handshake.
//
// Only the fields the handshake needs are read; the layouts follow the TLS 1.3
// record layer and hello messages, and parsing is lenient where the peer's
// choices don't matter to us (versions, suites, compression methods).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/bytes.hpp"
#include "velmora/error.hpp"
#include "velmora/frame.hpp"

namespace velmora {

// ---- Records ---------------------------------------------------------------

enum class ContentType : std::uint8_t {
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
};

// The variant name ("Handshake", "ApplicationData", ...).
std::string_view content_type_name(ContentType type) noexcept;

// TLS_RECORD_HEADER_LEN and MAX_TLS_RECORD_LEN are in velmora/frame.hpp,
// whose encoder writes the records.

struct TlsRecordHeader {
    ContentType content_type = ContentType::ApplicationData;
    std::uint16_t legacy_version = 0;  // read, never checked
    std::uint16_t length = 0;          // fragment bytes that follow, 0 allowed
};

// Reads a record header; an unknown content type gives
// "Invalid TLS content type: 0x{:02x}". Inline: the session's reader parses
// every record it reads with it.
inline Result<TlsRecordHeader> parse_tls_record_header(
    std::span<const std::uint8_t, TLS_RECORD_HEADER_LEN> header) {
    const std::uint8_t type = header[0];
    if (type < 20 || type > 23) return fail("Invalid TLS content type: 0x{:02x}", type);
    return TlsRecordHeader{
        .content_type = static_cast<ContentType>(type),
        .legacy_version = load_be16(header.data() + 1),
        .length = load_be16(header.data() + 3),
    };
}

// The application-data records this system writes hold one whole frame
// each: encode_frame (velmora/frame.hpp) with `stealth` writes them.

// ---- Hello messages ----------------------------------------------------------

struct TlsExtension {
    std::uint16_t ext_type = 0;
    Bytes data;
};

struct TlsClientHello {
    std::array<std::uint8_t, 32> random{};
    Bytes session_id;                          // 0 to 255 bytes
    std::vector<std::uint16_t> cipher_suites;  // in the order offered
    std::vector<TlsExtension> extensions;      // wire order, duplicates kept
};

struct TlsServerHello {
    std::array<std::uint8_t, 32> random{};
    Bytes session_id;
    std::uint16_t cipher_suite = 0;
};

// Parses the fragment of one handshake record. Errors: "ClientHello too
// short", "Not a ClientHello: 0x{:02x}", "Not enough bytes for random",
// "Not enough bytes for session ID", "Not enough bytes for cipher suites",
// "Not enough bytes for extension data". A message that ends before its
// compression methods are complete parses with no extensions.
Result<TlsClientHello> parse_client_hello(ByteSpan message);

// A ServerHello answering `client_hello`: fresh random (a failing random source
// throws RandomSourceError, aborting the calling task), the client's session id,
// its first suite or 0x1301.
TlsServerHello build_tls_server_hello(const TlsClientHello& client_hello);

void set_session_id(TlsServerHello& hello, std::span<const std::uint8_t, 32> id);

// The whole handshake record (record header, handshake header, body), ready to send.
SharedBytes serialize_tls_server_hello(const TlsServerHello& hello);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::ContentType> : fmt::formatter<std::string_view> {
    auto format(velmora::ContentType t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velmora::content_type_name(t), ctx);
    }
};
