// The map from a peer's tunnel address to its live session, shared by the
// connection tasks (insert, remove), the TUN tasks (one lookup per read) and
// the control API (listing, `/sync` removals).
//
// Every operation takes the map's plain blocking mutex for itself alone and
// never across a co_await; nothing outside this type can lock it. A lookup
// hands out a copy of `packet_tx` so that the send happens after unlocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/queue.hpp"
#include "velmora/bytes.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

// Ends a session's reader from another thread once its peer has lost the
// right to send: the reader checks `revoked()` for every packet it reads, and
// `wake` gets it out of a read that would otherwise wait for the peer.
class SessionRevocation {
public:
    explicit SessionRevocation(std::function<void()> wake) : wake_(std::move(wake)) {}

    bool revoked() const noexcept { return revoked_.load(std::memory_order_acquire); }

    // Safe from any thread; only the first call wakes the reader.
    void revoke() {
        if (!revoked_.exchange(true, std::memory_order_acq_rel) && wake_) wake_();
    }

private:
    std::atomic<bool> revoked_{false};
    const std::function<void()> wake_;
};

struct SessionEntry {
    std::uint64_t session_id;
    // Dropping the entry drops this sender: when it was the last, the
    // session's writer sees its PacketQueue closed and ends.
    PacketQueueSender packet_tx;
    // Shared with the session's reader loop; null for an entry without one.
    std::shared_ptr<SessionRevocation> revocation = nullptr;
};

class SessionMap {
public:
    // Puts `entry` under `address`. An older session's entry there is
    // replaced and dropped after unlocking (closing its PacketQueue wakes its
    // writer); that session's reader is left alone, since it is the same
    // identity that authenticated again.
    void insert_or_replace(const IpAddress& address, SessionEntry entry);

    // Removes the entry for `address` only if it still belongs to session
    // `session_id`; a newer session's entry stays. True when it was removed.
    bool remove_if_own(const IpAddress& address, std::uint64_t session_id);

    // A copy of the PacketQueue sender of the session owning `destination`.
    // The TUN tasks look it up for every read from the interface: kept
    // inline so that its lookup function holds the whole of it.
    std::optional<PacketQueueSender> find_sender(const IpAddress& destination) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(destination);
        if (it == map_.end()) return std::nullopt;
        return it->second.packet_tx;
    }

    std::optional<std::uint64_t> session_id(const IpAddress& address) const;

    // The addresses of the registered sessions, in the map's own order.
    std::vector<IpAddress> addresses() const;

    // Ends the sessions under `stale`, in that order, as one batch under the
    // mutex: `before_each(address)` runs first for every address (whether or
    // not an entry is there), then the entry found, whichever session it
    // belongs to, is revoked and dropped. Its writer ends as its PacketQueue
    // closes, and its reader stops forwarding and ends too. `before_each`
    // runs under the mutex: it must not touch this map or wait.
    template <class BeforeEach>
    void remove_stale(std::span<const IpAddress> stale, BeforeEach&& before_each) {
        std::lock_guard lock(mutex_);
        for (const auto& address : stale) {
            before_each(address);
            auto it = map_.find(address);
            if (it == map_.end()) continue;
            if (it->second.revocation) it->second.revocation->revoke();
            map_.erase(it);
        }
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<IpAddress, SessionEntry> map_;
};

using SharedSessionMap = std::shared_ptr<SessionMap>;

}  // namespace velmora
