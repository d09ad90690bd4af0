// The session's writer task: the only writer on the socket once the
// handshake is over: it seals each packet from the PacketQueue with the next
// nonce and answers each signal from the PongQueue (docs/architecture.md).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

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
