// The camouflage relay: a connection whose stealth handshake failed is handed
// to the camouflage target, so a prober sees an ordinary service.
//
//   connect target -> PROXY v1 header -> transcript -> unread receive buffer
//   -> socket bytes read ahead
//   -> two-way copy (8192 bytes per direction while bytes flow, half-close at
//      each end of stream)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "connection/connection.hpp"
#include "velmora/error.hpp"

namespace velmora {

inline constexpr std::size_t RELAY_BUFFER_SIZE = 8192;
// How long the connection to the camouflage target may take, over all its
// addresses: a target that never answers would otherwise keep the client's
// place for the kernel's own connect timeout, over two minutes.
inline constexpr std::chrono::seconds RELAY_CONNECT_TIMEOUT{5};

// "PROXY TCP4 ...\r\n" / "PROXY TCP6 ...\r\n" with the client's address first,
// or "PROXY UNKNOWN\r\n" when the local address is unknown or the families differ.
std::string proxy_header(const boost::asio::ip::tcp::endpoint& client,
                         const std::optional<boost::asio::ip::tcp::endpoint>& local);

// Relays `connection` to `target` ("host:port") until both directions end.
// Errors: "Camouflage connection failed: {}" when no candidate connects
// within RELAY_CONNECT_TIMEOUT (a timeout fails as "Connection timed out"), else
// the first I/O error of the replay or the copy.
boost::asio::awaitable<Status> camouflage_relay(Connection connection, std::string target);

}  // namespace velmora
