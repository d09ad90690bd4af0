// The socket side of the helpers that connection/, control/ and main/ share:
// the completion token of every awaited operation, endpoints and their text,
// literal socket addresses and name resolution, and Boost's error texts.
// What needs no socket lives in common/ (velmora/ip_address.hpp, velmora/text.hpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/ip_address.hpp"
#include "velmora/text.hpp"  // system_error_text(int), beside the overload below

namespace velmora {

// I/O errors as values: `auto [ec, n] = co_await op(..., use_tuple);`.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The address of an endpoint as the shared IP address type (an IPv4-mapped
// IPv6 address stays IPv6).
IpAddress to_ip_address(const boost::asio::ip::address& address);
boost::asio::ip::tcp::endpoint to_endpoint(const IpAddress& address, std::uint16_t port);
// "a.b.c.d:port" or "[v6]:port", as log lines show a peer.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// A literal socket address (parse_socket_address) as an endpoint; nullopt
// for anything that would need the resolver.
std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

// "host:port" through the system resolver, stream addresses in its order.
// Blocking: run it on the blocking pool. Errors: "invalid socket address"
// (no colon), "invalid port value", else resolver_error's texts.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_socket_address(const std::string& text);

// A failed lookup's text: for EAI_SYSTEM the system's error text of
// `error_number` (the errno the lookup left), else
// "failed to lookup address information: {}" with the resolver's own text.
std::string resolver_error_text(int lookup_status, int error_number);

// Boost's error as the system shows it: an operating-system error as
// system_error_text does, any other category by its own message.
std::string system_error_text(const boost::system::error_code& error);

}  // namespace velmora
