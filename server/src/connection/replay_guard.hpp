// The first flights accepted while their timestamps are inside the window.
//
// A first flight is signed, but nothing in it is secret: whoever saw one on
// the wire could send it again while its timestamp is fresh, pass every
// identity check and take the peer's address from its genuine session. A
// genuine client makes a new ephemeral key for every flight, so each
// accepted (peer, ephemeral key) is remembered until its timestamp leaves
// the window, and refused after that.
//
// What is remembered stays bounded: at most `capacity` flights. Beyond that
// the longest remembered is forgotten, and from then on its peer's flights
// as old as it are refused; a genuine flight, stamped with the present
// second, meets that only if the whole capacity turns over within that one
// second. Only flights whose signature has been checked come here, so nobody
// but a configured peer adds to it. Ordered containers, not hashed ones: the
// ephemeral key is the peer's to choose. It may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/crypto.hpp"

namespace velmora {

class ReplayGuard {
public:
    static constexpr std::size_t CAPACITY = std::size_t{1} << 16;

    explicit ReplayGuard(std::size_t capacity = CAPACITY) : capacity_(capacity) {}

    // True the first time `peer_id` presents `ephemeral`, which is then
    // remembered with `timestamp`; false when it did before, or when the
    // flight is as old as one of the peer's that was forgotten. `earliest`
    // is the oldest timestamp the window still accepts: older ones go.
    bool first_use(std::string_view peer_id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                   std::uint64_t earliest);

private:
    using Flights = std::map<std::pair<std::string, PublicKey32>, std::uint64_t>;

    void forget_front();

    std::mutex mutex_;
    const std::size_t capacity_;
    Flights seen_;                         // flight -> its timestamp
    std::deque<Flights::iterator> order_;  // the same, in the order accepted
    // Per peer, the timestamp below which its flights are refused, set when
    // one of its flights is forgotten before leaving the window.
    std::map<std::string, std::uint64_t, std::less<>> floors_;
    std::size_t sweep_floors_at_ = 64;
};

using SharedReplayGuard = std::shared_ptr<ReplayGuard>;

}  // namespace velmora
