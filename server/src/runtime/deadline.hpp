// A time limit on what is pending on one socket: one timer for a run of
// operations that each arm it before they start and disarm it after.
//
// When the limit passes, `cancel` runs, and again on each following turn of
// the executor until the operation disarms: one read may be several socket
// operations, and one whose last completion was already queued when the
// limit passed starts its next operation after the first cancel, which must
// go too. The operation then ends within a few turns. The deadline, its
// operations and `cancel` run on one executor (a connection's strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace velmora {

class SocketDeadline {
public:
    // `cancel` cancels what is pending on the socket; it returns false once
    // nothing is left to cancel (the socket is gone), which ends the repeats.
    SocketDeadline(const boost::asio::any_io_executor& executor, std::function<bool()> cancel);
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    // Repeats still queued find the limit over and leave the socket alone.
    ~SocketDeadline();

    // The limit of the next operation.
    void arm_at(std::chrono::steady_clock::time_point when);
    // Ends the current limit; true when it had passed.
    bool disarm();

private:
    struct State;
    static void cancel_until_disarmed(const std::shared_ptr<State>& state, std::uint64_t generation);

    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// A deadline on `socket`'s own executor that cancels what is pending on it;
// the socket must outlive the deadline.
template <class Socket>
SocketDeadline deadline_on(Socket& socket) {
    return SocketDeadline(socket.get_executor(), [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        return true;
    });
}

}  // namespace velmora
