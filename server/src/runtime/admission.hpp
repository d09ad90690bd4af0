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
//
// A gate may also bound what one source holds: a ticket charged to a source
// (`charge`) counts against that source's share until its places come back,
// so that no one source can take the places that every other one needs.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace velmora {

namespace detail {
struct AdmissionState;
}

// Where a connection comes from, as far as shares go: one IPv4 address, or
// the /64 network of an IPv6 address (what one subscriber is usually given).
struct AdmissionSource {
    std::uint8_t family = 0;   // 4 or 6
    std::uint64_t prefix = 0;  // the IPv4 address, or the first 64 bits of the IPv6 one
    friend auto operator<=>(const AdmissionSource&, const AdmissionSource&) = default;
};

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
    bool charged_ = false;  // its places count against `source_`'s share
    AdmissionSource source_{};
};

class AdmissionGate {
public:
    // `waker` is called, on the thread that gives places back, after a
    // return that follows a wake_on_release(); it must not block.
    // `source_share`: the most places that the tickets charged to one
    // source may hold together.
    AdmissionGate(std::size_t capacity, std::function<void()> waker,
                  std::size_t source_share = std::numeric_limits<std::size_t>::max());
    // Tickets still out keep the places' count alive, but no longer wake anyone.
    ~AdmissionGate();
    AdmissionGate(const AdmissionGate&) = delete;
    AdmissionGate& operator=(const AdmissionGate&) = delete;

    std::size_t capacity() const noexcept;
    std::size_t in_use() const noexcept;
    std::size_t source_share() const noexcept;
    // The places that the tickets charged to `source` hold now.
    std::size_t held_by(const AdmissionSource& source) const;

    // A ticket for `places`, or an empty ticket when fewer are free.
    AdmissionTicket try_admit(std::size_t places) noexcept;
    // Charges a ticket of this gate, not yet charged, to `source`: false,
    // and the ticket left as it was, when that would take the source beyond
    // its share.
    bool charge(AdmissionTicket& ticket, const AdmissionSource& source);
    // The next return of places calls the waker, once.
    void wake_on_release() noexcept;

private:
    std::shared_ptr<detail::AdmissionState> state_;
};

}  // namespace velmora
