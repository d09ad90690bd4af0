// The start-up sequence after the command line is parsed: the example and
// validate modes, configuration, TUN interface, shared state, control API,
// VPN listener, then the accept loop until Ctrl-C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/args.hpp"
#include "velmora/error.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_startup(Args args);

}  // namespace velmora
