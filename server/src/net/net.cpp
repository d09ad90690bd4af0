// Endpoints, their text, literal socket addresses and name resolution.
#include "net/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "velmora/text.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

IpAddress to_ip_address(const asio::ip::address& address) {
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    return IpAddress::v6(address.to_v6().to_bytes());
}

// The family picks the fixed array, 4 bytes for IPv4 or 16 for IPv6, and it is filled from the
// address's bytes.
tcp::endpoint to_endpoint(const IpAddress& address, std::uint16_t port) {
    if (address.is_v4()) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(address.bytes().begin(), address.bytes().end(), bytes.begin());
        return {asio::ip::address_v4(bytes), port};
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes().begin(), address.bytes().end(), bytes.begin());
    return {asio::ip::address_v6(bytes), port};
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
    return format_socket_address(to_ip_address(endpoint.address()), endpoint.port());
}

// Only literal addresses; this never resolves a name.
std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    auto literal = parse_socket_address(text);
    if (!literal) return std::nullopt;
    return to_endpoint(literal->first, literal->second);
}

std::string resolver_error_text(int lookup_status, int error_number) {
    // The resolver's own text for EAI_SYSTEM says only "System error".
    if (lookup_status == EAI_SYSTEM) return system_error_text(error_number);
    return fmt::format("failed to lookup address information: {}", ::gai_strerror(lookup_status));
}

Result<std::vector<tcp::endpoint>> resolve_socket_address(const std::string& text) {
    // The last colon splits host from port: "localhost:443" gives host "localhost" and port 443.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address");
    auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) return fail("invalid port value");
    const std::string host = text.substr(0, colon);

    addrinfo hints{};
    // AF_UNSPEC asks for both families; SOCK_STREAM keeps one entry per address rather than one
    // per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // errno is read straight after the call and only matters for EAI_SYSTEM.
    if (rc != 0) return fail(resolver_error_text(rc, errno));
    // Frees the list on every exit after a successful lookup, including a throwing push_back.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Other families are skipped, so a lookup can succeed with an empty list.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // Copies the raw sockaddr and sets its length, so the endpoint takes its family from the
        // copied data.
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        // No service was given to the lookup, so the port from the text is put on each endpoint
        // here.
        endpoint.port(*port);
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

std::string system_error_text(const boost::system::error_code& error) {
    // Operating-system errors go through the int overload, so they read the same as texts built
    // from errno.
    if (error.category() == boost::system::system_category()) return system_error_text(error.value());
    return error.message();
}

}  // namespace velmora
