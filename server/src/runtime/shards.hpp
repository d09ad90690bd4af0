// The event loops that connections are spread over.
//
// Each worker thread runs an event loop of its own, and a connection lives on
// one of them for its whole life: its reader, writer and timers never hand
// work to another thread, and threads never wake each other to share one
// loop's work. New connections take the loops in turn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vector>

namespace velmora {

// Registers the loops (empty: none, as in tests that run a loop of their own).
void set_connection_executors(std::vector<boost::asio::any_io_executor> executors);

// Every registered loop's executor, in order.
std::vector<boost::asio::any_io_executor> connection_executors();

// The next registered loop's executor, or `fallback` when none is registered.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& fallback);

}  // namespace velmora
