// One VPN connection from the accepted socket to its end: socket set-up, the
// handshake, the hand-over of a failed stealth handshake to the camouflage
// relay, and for an authenticated peer its session. docs/architecture.md
// draws both packet directions.
//
// A session is registered in the SessionMap under its tunnel address from the
// end of its handshake until its reader loop ends; a newer session for the
// same address replaces the entry, which ends the older session's writer
// while its reader runs on (the same peer authenticated again), until a
// further replacement revokes it. When /sync takes the entry away, the reader
// stops forwarding and ends as well.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "connection/settings.hpp"
#include "session/session_map.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/error.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

// The connection handler. Returns the relay's result after a failed stealth
// handshake, the handshake's error after a failed plain one, and success once
// an authenticated session has ended (its errors are logged here).
boost::asio::awaitable<Status> serve_connection(boost::asio::ip::tcp::socket socket,
                                                boost::asio::ip::tcp::endpoint peer_addr,
                                                ConnectionSettings settings, SharedTunDevice tun,
                                                SharedSessionMap sessions);

}  // namespace velmora
