// The bounded queue of the data path (`PacketQueue`, `PongQueue`).
//
//   QueueSender (copyable, each copy counts) --send/try_send--> [at most `capacity` items]
//   --receive/try_receive--> QueueReceiver
//
// A sender waits while the queue is full; the receiver sees the queue closed
// only once every sender is gone and the buffered items have been taken, so
// nothing in flight is lost when a session or the server winds down. A
// dropped receiver wakes every waiting sender, whose send then returns false.
// To wait on two sources without losing an item, a task waits for readiness
// (`wait_ready`, which takes nothing) and then takes with `try_receive`.
//
// Thread-safe: senders and the receiver may live on different threads; a
// waiter resumes on the executor of its own coroutine. A wait cancelled
// through its cancellation slot ends with operation_aborted and leaves the
// queue as it was; destroying the io_context destroys parked coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_list.hpp"
#include "velmora/bytes.hpp"

namespace velmora {

namespace detail {

template <class T>
class QueueState final : public WaitOwner {
public:
    explicit QueueState(std::size_t bound) : capacity(bound < 1 ? 1 : bound) {}

    // All below guarded by `mutex`.
    // Grows and shrinks with what it holds, so an idle session's queue costs
    // next to nothing, however large its bound.
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList send_waiters;  // senders waiting for room, oldest first
    WaitList recv_waiters;  // the receiver waiting for an item or the close (normally one)

    void wake_receivers(Wakeups& wake) {
        while (auto r = recv_waiters.pop_front()) wake.add(std::move(r));
    }
    bool full() const noexcept { return items.size() >= capacity; }
    bool ready_for_receiver() const noexcept { return !items.empty() || senders == 0; }

    void push(T&& item) { items.push_back(std::move(item)); }
    T pop() {
        T item = std::move(items.front());
        items.pop_front();
        return item;
    }

    void cancel_waiter(std::uint64_t id, Wakeups& wake) override {
        if (auto w = send_waiters.remove(id))
            wake.add(std::move(w), boost::asio::error::operation_aborted);
        else if (auto r = recv_waiters.remove(id))
            wake.add(std::move(r), boost::asio::error::operation_aborted);
    }
    void detach_service(WaitService* service, std::vector<WaiterPtr>& out) override {
        send_waiters.remove_service(service, out);
        recv_waiters.remove_service(service, out);
    }
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) { add_ref(); }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(const QueueSender& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            add_ref();
        }
        return *this;
    }
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueSender() { release(); }

    // Puts `item` in the queue, waiting while it is full. False (item dropped)
    // when the receiver is gone.
    boost::asio::awaitable<bool> send(T item) {
        auto st = state_;
        for (;;) {
            {
                detail::Wakeups wake;
                std::lock_guard lock(st->mutex);
                if (!st->receiver_alive) co_return false;
                if (!st->full()) {
                    st->push(std::move(item));
                    st->wake_receivers(wake);
                    co_return true;
                }
            }
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code)>(
                WaitForRoom{}, boost::asio::use_awaitable, st);
        }
    }

    // Puts `item` in the queue if there is room and a receiver; on false the
    // item is left untouched.
    bool try_send(T& item) {
        detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->full()) return false;
        state_->push(std::move(item));
        state_->wake_receivers(wake);
        return true;
    }

    // True once the receiver is gone (a send would fail).
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Items the queue holds now, and at most.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const noexcept { return state_->capacity; }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> st) : state_(std::move(st)) {}

    struct WaitForRoom {
        template <class Handler>
        void operator()(Handler&& handler, const std::shared_ptr<detail::QueueState<T>>& st) const {
            auto w = detail::make_waiter(std::forward<Handler>(handler), st);
            detail::Wakeups wake;
            std::lock_guard lock(st->mutex);
            // Re-checked under the lock: room may have appeared since the caller looked.
            if (!st->receiver_alive || !st->full())
                wake.add(std::move(w));
            else
                st->send_waiters.push_back(std::move(w));
        }
    };

    void add_ref() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        auto st = std::move(state_);
        detail::Wakeups wake;
        std::lock_guard lock(st->mutex);
        if (--st->senders == 0) st->wake_receivers(wake);
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { release(); }

    // The next item, waiting while the queue is empty; nullopt once every
    // sender is gone and the buffer is drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            {
                detail::Wakeups wake;
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty()) co_return take(wake);
                if (state_->senders == 0) co_return std::nullopt;
            }
            co_await wait();
        }
    }

    // Completes when an item is buffered or the queue is closed; takes nothing.
    // Cancelled, it completes too, without an exception: it is the losing side
    // of a race, and an exception per lost race would cost more than the
    // packet it raced for.
    boost::asio::awaitable<void> wait_ready() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->ready_for_receiver()) co_return;
            }
            auto [ec] = co_await boost::asio::async_initiate<
                const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&,
                void(boost::system::error_code)>(WaitForItem{},
                                                 boost::asio::as_tuple(boost::asio::use_awaitable), state_);
            if (ec) co_return;
        }
    }

    std::optional<T> try_receive() {
        detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        return take(wake);
    }

    // True once every sender is gone and nothing is left to take.
    bool is_closed_and_empty() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : state_(std::move(st)) {}

    // With the lock held: one item out, and the oldest waiting sender woken for the room.
    T take(detail::Wakeups& wake) {
        T item = state_->pop();
        if (auto w = state_->send_waiters.pop_front()) wake.add(std::move(w));
        return item;
    }

    struct WaitForItem {
        template <class Handler>
        void operator()(Handler&& handler, const std::shared_ptr<detail::QueueState<T>>& st) const {
            auto w = detail::make_waiter(std::forward<Handler>(handler), st);
            detail::Wakeups wake;
            std::lock_guard lock(st->mutex);
            if (st->ready_for_receiver())
                wake.add(std::move(w));
            else
                st->recv_waiters.push_back(std::move(w));
        }
    };

    boost::asio::awaitable<void> wait() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code)>(
            WaitForItem{}, boost::asio::use_awaitable, state_);
    }

    void release() {
        if (!state_) return;
        auto st = std::move(state_);
        detail::Wakeups wake;
        std::deque<T> items;  // destroyed after the unlock
        std::lock_guard lock(st->mutex);
        st->receiver_alive = false;
        while (auto w = st->send_waiters.pop_front()) wake.add(std::move(w));
        items.swap(st->items);
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` items (at least 1), with one sender and its receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
    auto st = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

// The data path's two queues. They are named here, apart from both of their
// ends, so that the sessions and the TUN tasks need not know each other.
//
// Packets from the TUN tasks to one session's writer task.
inline constexpr std::size_t PACKET_QUEUE_CAPACITY = 1024;
using PacketQueueSender = QueueSender<SharedBytes>;
using PacketQueueReceiver = QueueReceiver<SharedBytes>;
// Ping signals from one session's reader loop to its writer task; a signal carries nothing.
inline constexpr std::size_t PONG_QUEUE_CAPACITY = 4;
struct PongSignal {};
using PongQueueSender = QueueSender<PongSignal>;
using PongQueueReceiver = QueueReceiver<PongSignal>;

}  // namespace velmora
