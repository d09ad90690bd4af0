// The handshake response payload and its fallback filter.
#include "connection/response.hpp"

#include <cstring>
#include <string_view>

namespace velmora {

namespace {

// Writes the family byte first, then the raw address bytes, which the reader uses to know whether
// 4 or 16 bytes follow.
void put_address(Bytes& out, const IpAddress& address) {
    out.push_back(static_cast<std::uint8_t>(address.family()));
    auto bytes = address.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// An optional "+" and decimal digits, at most 255; anything else reads as 0.
std::uint8_t parse_prefix_len(std::string_view text) {
    // Only one leading "+" is dropped, so "+" alone reaches the empty check and reads as 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never grows past 2559 and cannot overflow; "300"
        // returns 0 at its third digit.
        if (value > 255) return 0;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

Bytes encode_server_hello(PublicKeyView server_public_key, const IpAddress& assigned_address,
                          std::uint16_t mtu, const std::vector<std::string>& routes,
                          const std::vector<IpAddress>& dns, const std::vector<IpAddress>& fallbacks) {
    Bytes out;
    // A capacity guess sized for IPv6 addresses (family byte plus 16) and one prefix byte per
    // route; it does not limit the output.
    out.reserve(32 + 17 + 2 + 2 + routes.size() * 18 + 2 + dns.size() * 17 + 2 + fallbacks.size() * 17);
    out.resize(server_public_key.size());
    std::memcpy(out.data(), server_public_key.data(), server_public_key.size());
    put_address(out, assigned_address);
    append_be16(out, mtu);

    // The route count is written as 0 and patched afterwards, since skipped routes are only known
    // once the loop has run.
    const std::size_t count_at = out.size();
    append_be16(out, 0);
    std::uint16_t route_count = 0;
    for (const std::string& route : routes) {
        const auto slash = route.find('/');
        if (slash == std::string::npos || route.find('/', slash + 1) != std::string::npos) continue;
        auto address = IpAddress::parse(std::string_view(route).substr(0, slash));
        if (!address) continue;
        put_address(out, *address);
        out.push_back(parse_prefix_len(std::string_view(route).substr(slash + 1)));
        ++route_count;
    }
    store_be16(out.data() + count_at, route_count);

    append_be16(out, static_cast<std::uint16_t>(dns.size()));
    for (const IpAddress& a : dns) put_address(out, a);
    append_be16(out, static_cast<std::uint16_t>(fallbacks.size()));
    for (const IpAddress& a : fallbacks) put_address(out, a);
    return out;
}

std::vector<IpAddress> filter_fallbacks(const std::vector<IpAddress>& fallbacks,
                                        const std::optional<std::string>& public_addr) {
    // With no public address, every fallback is returned in order.
    if (!public_addr) return fallbacks;
    std::vector<IpAddress> kept;
    kept.reserve(fallbacks.size());
    for (const IpAddress& a : fallbacks)
        if (a.to_string() != *public_addr) kept.push_back(a);
    return kept;
}

}  // namespace velmora
