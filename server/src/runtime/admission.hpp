// A fixed number of places, handed out as move-only tickets.
//
// The accept loop uses it to bound what connections that have not
// authenticated may hold: each takes a ticket for the descriptors it may
// need, and gives it back when its handshake succeeds or when it ends. The
// gate and its tickets may be used from any thread; a ticket may outlive its
// gate.
//
// Whoever waits for room asks to be told of the next return of places
// (`wake_on_release`) and then tries again, so a return that comes between
// its failed try and its request is never missed:
//
//   while (!(ticket = gate.try_admit(n))) {
//       gate.wake_on_release();
//       if ((ticket = gate.try_admit(n))) break;
//       ...sleep until the waker runs...
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace velmora {

namespace detail {
struct AdmissionState;
}

class AdmissionTicket {
public:
    AdmissionTicket() noexcept = default;
    AdmissionTicket(AdmissionTicket&& other) noexcept;
    AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;
    ~AdmissionTicket();

    std::size_t places() const noexcept { return places_; }
    explicit operator bool() const noexcept { return places_ > 0; }

    // Gives back the places held beyond `places`.
    void shrink_to(std::size_t places) noexcept;
    // Gives back every place; the ticket is empty afterwards.
    void reset() noexcept { shrink_to(0); }

private:
    friend class AdmissionGate;
    AdmissionTicket(std::shared_ptr<detail::AdmissionState> state, std::size_t places) noexcept
        : state_(std::move(state)), places_(places) {}

    std::shared_ptr<detail::AdmissionState> state_;
    std::size_t places_ = 0;
};

class AdmissionGate {
public:
    // `waker` is called, on the thread that gives places back, after a
    // return that follows a wake_on_release(); it must not block.
    AdmissionGate(std::size_t capacity, std::function<void()> waker);
    // Tickets still out keep the places' count alive, but no longer wake anyone.
    ~AdmissionGate();
    AdmissionGate(const AdmissionGate&) = delete;
    AdmissionGate& operator=(const AdmissionGate&) = delete;

    std::size_t capacity() const noexcept;
    std::size_t in_use() const noexcept;

    // A ticket for `places`, or an empty ticket when fewer are free.
    AdmissionTicket try_admit(std::size_t places) noexcept;
    // The next return of places calls the waker, once.
    void wake_on_release() noexcept;

private:
    std::shared_ptr<detail::AdmissionState> state_;
};

}  // namespace velmora
