// ClientHello parsing and the forged ServerHello of the stealth handshake.
#include <algorithm>

#include "velmora/crypto.hpp"
#include "velmora/tls.hpp"

namespace velmora {

Result<TlsClientHello> parse_client_hello(ByteSpan msg) {
    const std::size_t n = msg.size();
    if (n < 4) return fail("ClientHello too short");
    if (msg[0] != 1) return fail("Not a ClientHello: 0x{:02x}", msg[0]);
    // The 3-byte message length and the legacy version are passed over: the
    // record already bounds the message, and no version is refused.
    if (n < 38) return fail("Not enough bytes for random");

    TlsClientHello hello;
    std::copy_n(msg.data() + 6, 32, hello.random.begin());
    std::size_t pos = 38;

    if (pos >= n || n - pos - 1 < msg[pos]) return fail("Not enough bytes for session ID");
    const std::size_t sid_len = msg[pos++];
    hello.session_id.assign(msg.data() + pos, msg.data() + pos + sid_len);
    pos += sid_len;

    if (n - pos < 2) return fail("Not enough bytes for cipher suites");
    const std::size_t suites_len = load_be16(msg.data() + pos);
    pos += 2;
    if (n - pos < suites_len) return fail("Not enough bytes for cipher suites");
    hello.cipher_suites.reserve(suites_len / 2);
    for (std::size_t i = 0; i + 1 < suites_len; i += 2)
        hello.cipher_suites.push_back(load_be16(msg.data() + pos + i));
    pos += suites_len;

    // A message that stops before or inside its compression methods is taken
    // as one without extensions: nothing the handshake needs is missing.
    if (pos >= n) return hello;
    const std::size_t methods = msg[pos++];
    if (n - pos < methods) return hello;
    pos += methods;

    if (n - pos < 2) return hello;
    const std::size_t ext_len = load_be16(msg.data() + pos);
    pos += 2;
    if (ext_len > n - pos || ext_len < 4) return hello;

    const std::uint8_t* ext = msg.data() + pos;
    std::size_t left = ext_len;
    while (left >= 4) {
        const std::uint16_t type = load_be16(ext);
        const std::size_t len = load_be16(ext + 2);
        ext += 4;
        left -= 4;
        if (len > left) return fail("Not enough bytes for extension data");
        hello.extensions.push_back(TlsExtension{type, Bytes(ext, ext + len)});
        ext += len;
        left -= len;
    }
    return hello;
}

TlsServerHello build_tls_server_hello(const TlsClientHello& client_hello) {
    TlsServerHello hello;
    try {
        fill_random(hello.random);
    } catch (const RandomSourceError&) {
        throw RandomSourceError("Failed to generate random bytes");
    }
    hello.session_id = client_hello.session_id;
    hello.cipher_suite =
        client_hello.cipher_suites.empty() ? std::uint16_t{0x1301} : client_hello.cipher_suites.front();
    return hello;
}

void set_session_id(TlsServerHello& hello, std::span<const std::uint8_t, 32> id) {
    hello.session_id.assign(id.begin(), id.end());
}

SharedBytes serialize_tls_server_hello(const TlsServerHello& hello) {
    // A session id longer than one length byte can say never comes from a
    // parsed ClientHello or set_session_id; cut it rather than write a record
    // whose lengths disagree.
    const std::size_t sid_len = std::min<std::size_t>(hello.session_id.size(), 255);
    const std::size_t body = 38 + sid_len;
    const std::size_t handshake = 4 + body;
    Bytes out;
    out.reserve(TLS_RECORD_HEADER_LEN + handshake);
    out.insert(out.end(), {0x16, 0x03, 0x03});
    append_be16(out, static_cast<std::uint16_t>(handshake));
    // ServerHello, with a 3-byte length.
    out.insert(out.end(), {0x02, static_cast<std::uint8_t>(body >> 16)});
    append_be16(out, static_cast<std::uint16_t>(body));
    out.insert(out.end(), {0x03, 0x03});
    out.insert(out.end(), hello.random.begin(), hello.random.end());
    out.push_back(static_cast<std::uint8_t>(sid_len));
    out.insert(out.end(), hello.session_id.begin(),
               hello.session_id.begin() + static_cast<std::ptrdiff_t>(sid_len));
    append_be16(out, hello.cipher_suite);
    out.push_back(0x00);  // no compression
    return SharedBytes::from_vector(std::move(out));
}

}  // namespace velmora
