// The start-up sequence after the command line is parsed: the example and
// validate modes, configuration, TUN interface, shared state, control API,
// VPN listener, then the accept loop until Ctrl-C.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <vector>

#include "main/args.hpp"
#include "velmora/error.hpp"

namespace velmora {

class ControlThread;

// The control API runs on `control`, which the caller keeps and shuts down
// around the runtime (control/control.hpp). `loops` are the worker loops that
// the interface's queues and the connections are spread over (none: only the
// loop that runs this).
boost::asio::awaitable<Status> run_startup(Args args, ControlThread& control,
                                           std::vector<boost::asio::any_io_executor> loops);

}  // namespace velmora
