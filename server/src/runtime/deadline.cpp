/*
 * Implements SocketDeadline around a generation counter kept in shared State. Each arm_at, disarm
 * and the destructor bump it, and the timer's handler and every queued repeat of the cancel carry
 * the generation they were started under, so they act only while it is still current. The handler
 * and the repeats hold State themselves, so they stay valid after the deadline object is gone and
 * then simply find the generation moved on.
 */
#include "runtime/deadline.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <utility>

namespace velmora {

struct SocketDeadline::State {
    State(std::function<bool()> c, boost::asio::any_io_executor e)
        : cancel(std::move(c)), executor(std::move(e)) {}
    std::function<bool()> cancel;
    boost::asio::any_io_executor executor;
    std::uint64_t generation = 0;  // one per limit armed or ended
    bool expired = false;
};

SocketDeadline::SocketDeadline(const boost::asio::any_io_executor& executor, std::function<bool()> cancel)
    : timer_(executor), state_(std::make_shared<State>(std::move(cancel), executor)) {}

SocketDeadline::~SocketDeadline() {
    ++state_->generation;
    // A timer whose cancel fails has nothing left to cancel.
    try {
        timer_.cancel();
    } catch (const boost::system::system_error&) {  // NOLINT(bugprone-empty-catch)
    }
}

void SocketDeadline::arm_at(std::chrono::steady_clock::time_point when) {
    // Clearing `expired` here means that disarm reports only on this limit, never on one armed
    // earlier.
    const std::uint64_t generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_at(when);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
        // A cancelled wait (disarm or a later arm_at) gives an error, and a completion already
        // queued before that cancel is caught by the generation check instead.
        if (ec || state->generation != generation) return;
        state->expired = true;
        cancel_until_disarmed(state, generation);
    });
}

bool SocketDeadline::disarm() {
    ++state_->generation;
    // A completion already queued past this point sees the new generation and does nothing.
    timer_.cancel();
    // True only if the handler for this limit ran before the disarm; the repeats it started stop
    // at the generation just bumped.
    return state_->expired;
}

void SocketDeadline::cancel_until_disarmed(const std::shared_ptr<State>& state, std::uint64_t generation) {
    // Each repeat is posted rather than looped, so the cancel runs once per turn of the executor.
    // It stops when the generation changes or when `cancel` reports nothing left.
    if (state->generation != generation || !state->cancel()) return;
    boost::asio::post(state->executor, [state, generation] { cancel_until_disarmed(state, generation); });
}

}  // namespace velmora
