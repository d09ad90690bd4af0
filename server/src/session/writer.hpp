// The session's writer task: the only writer on the socket once the
// handshake is over.
//
//   tun_task --> PacketQueue ---+
//                               +--> peer_writer_task --seal, next nonce--> Data frame --> peer socket
//   reader loop --> PongQueue --+                      +--> Pong frame ------------------> peer socket
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/connection.hpp"
#include "session/session_map.hpp"
#include "velmora/bytes.hpp"
#include "velmora/error.hpp"

namespace velmora {

// Serves both queues until either closes or a write fails, then half-closes
// the socket. Spawn it detached on the connection's strand.
boost::asio::awaitable<void> peer_writer_task(std::string name, ConnectionWriter writer,
                                              PacketQueueReceiver packets, PongQueueReceiver pings);

}  // namespace velmora
