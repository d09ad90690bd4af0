// The control API's own event loop and thread.
//
// The control handlers parse, load, write and flush whole configuration
// files, and build documents as large as the peer list. Run on an event
// loop of the runtime, that work would hold up whatever else that loop
// serves (the TUN tasks, the accept loop, sessions) for as long as it takes.
// The handlers still meet the rest of the server only through the Config
// lock and the SessionMap mutex, which work from any thread.
#include <system_error>

#include "control/control.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

ControlThread::ControlThread() : context_(1), work_(context_.get_executor()) {}

Status ControlThread::start() {
    try {
        thread_ = std::thread([this] { run_worker(context_); });
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
    return {};
}

void ControlThread::stop() {
    work_.reset();
    context_.stop();
    // A request that is running (a /sync writing the file) finishes first.
    if (thread_.joinable()) thread_.join();
}

// The context goes with the object, and with it every control task still
// pending: their sockets close and any lock they hold or wait for is given back.
ControlThread::~ControlThread() { stop(); }

}  // namespace velmora
