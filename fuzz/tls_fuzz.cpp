// The TLS record header parser and the ClientHello parser on hostile bytes;
// a parsed ClientHello also goes through the forged ServerHello builder.
#include <cstdlib>

#include "velmora/tls.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= TLS_RECORD_HEADER_LEN) {
        auto header = parse_tls_record_header(
            std::span<const std::uint8_t, TLS_RECORD_HEADER_LEN>(data, TLS_RECORD_HEADER_LEN));
        if (header && (data[0] < 20 || data[0] > 23)) std::abort();
    }
    auto hello = parse_client_hello(ByteSpan(data, size));
    if (hello) {
        if (hello->session_id.size() > 255) std::abort();
        TlsServerHello server = build_tls_server_hello(*hello);
        SharedBytes record = serialize_tls_server_hello(server);
        if (record.size() < TLS_RECORD_HEADER_LEN || record[0] != 0x16) std::abort();
    }
    return 0;
}
