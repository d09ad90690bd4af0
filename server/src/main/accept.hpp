// The VPN accept loop, the per-connection task and the Ctrl-C shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/server_state.hpp"
#include "runtime/admission.hpp"
#include "velmora/error.hpp"

namespace velmora {

// Accepts connections, one detached connection task each, until SIGINT; then
// logs the shutdown, releases the listener and `state`, and returns success.
// SIGINT is taken over only here: until this is first called it keeps its
// default effect.
boost::asio::awaitable<Status> run_accept_loop(boost::asio::ip::tcp::acceptor listener, ServerState state);

// One accepted connection: settings copied under the Config read lock, then
// the connection handler run in place; an error it returns is logged at DEBUG.
// `admission` holds the connection's places among those of connections that
// have not authenticated; it travels in the settings until the handshake has
// succeeded or the connection has ended.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket stream,
                                             boost::asio::ip::tcp::endpoint peer_addr, ServerState state,
                                             AdmissionTicket admission);

}  // namespace velmora
