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

// Largest packet that one `Data` frame carries: the frame payload is the
// packet plus nonce and tag, and in stealth mode the whole frame must also
// fit one TLS record.
inline constexpr std::size_t MAX_DATA_PLAINTEXT = MAX_FRAME_PAYLOAD - SEAL_OVERHEAD;
inline constexpr std::size_t MAX_STEALTH_DATA_PLAINTEXT = MAX_TLS_RECORD_LEN - FRAME_HEADER_LEN - SEAL_OVERHEAD;

// Appends to `out` the wire bytes of one `Data` frame holding `packet` sealed
// under the writer's key with the writer's next nonce (the counter advances by
// one), inside an application-data record in stealth mode. Errors: "Frame too
// large", "Encryption failed: {}"; `out` is then as it was.
Status append_data_frame(ConnectionWriter& writer, ByteSpan packet, Bytes& out);

// Seals and writes one `Data` frame.
boost::asio::awaitable<Status> send_data(ConnectionWriter& writer, const SharedBytes& packet);

// Serves both queues until either closes or a write fails, then half-closes
// the socket. Spawn it detached on the connection's strand.
boost::asio::awaitable<void> peer_writer_task(std::string name, ConnectionWriter writer,
                                              PacketQueueReceiver packets, PongQueueReceiver pings);

}  // namespace velmora
