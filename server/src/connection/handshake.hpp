// The server's side of the peer handshake, in both modes.
//
// Stealth: TLS ClientHello record (ephemeral key in session_ticket or session
// id) -> application-data record with the sealed identity block -> forged
// ServerHello record -> ServerHello frame in an application-data record.
// Asymmetric: plain ClientHello frame (identity and ephemeral key, signed) ->
// plain ServerHello frame.
//
// Each read has its own 3-second limit from the moment it starts. Nothing but
// the Reject frame of a disabled peer is sent before the identity is proven.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "connection/connection.hpp"
#include "connection/settings.hpp"
#include "velmora/bytes.hpp"
#include "velmora/crypto.hpp"
#include "velmora/error.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

inline constexpr std::chrono::seconds HANDSHAKE_READ_TIMEOUT{3};

// What a successful handshake established. The keys are wiped when dropped;
// split_connection moves them into the two halves.
struct HandshakeResult {
    std::string peer_id;
    IpAddress address;  // the peer's tunnel address
    SessionKeys keys;
};

// Runs the handshake on `connection`, in stealth mode exactly when the
// settings name a camouflage target. On success in stealth mode the
// transcript is emptied; on failure the keys, if any were agreed, are gone
// with the handshake. `settings` must stay valid until the returned
// awaitable completes.
boost::asio::awaitable<Result<HandshakeResult>> run_handshake(Connection& connection,
                                                              const ConnectionSettings& settings);

}  // namespace velmora
