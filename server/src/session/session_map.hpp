// The map from a peer's tunnel address to its live session, shared by the
// connection tasks (register, unregister), the TUN tasks (one lookup per read)
// and the control API (listing, `/sync`).
//
// Beside the entry per address it keeps every live session, also those whose
// entry a newer session for the same address has replaced, so that `/sync`
// reaches each connection of a peer it disables or removes. Registration and
// `/sync` meet under the map's mutex: a session whose configuration was taken
// before the last `/sync` is checked against that sync's peers before it is
// let in, so no handshake in flight slips past a revocation.
//
// A replaced session's reader runs on, but only so many of them per address:
// a peer that reconnects without ever closing would otherwise hold a
// descriptor per connection until the process has none left for anyone.
//
// Every operation takes the map's plain blocking mutex for itself alone and
// never across a co_await; nothing outside this type can lock it. A lookup
// hands out a copy of `packet_tx` so that the send happens after unlocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.hpp"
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
    // The peer that authenticated the session: `/sync` keeps a session only
    // while this peer is enabled with this address.
    std::string peer_id = {};
};

// The (peer_id, ip_address) pairs of the enabled peers of one configuration.
class EnabledPeers {
public:
    explicit EnabledPeers(const std::vector<PeerConfig>& peers);
    bool allows(std::string_view peer_id, const IpAddress& address) const;

private:
    std::unordered_map<std::string, std::vector<IpAddress>> addresses_;
};

class SessionMap {
public:
    // How many replaced sessions of one address keep their reader beside the
    // live one. A further replacement revokes the oldest, which ends its
    // reader and closes its socket.
    static constexpr std::size_t REPLACED_SESSIONS_KEPT = 1;

    // Numbers the sessions of this map, one map per process: the first
    // session to register is 0, and no two share a number.
    std::uint64_t next_session_id() noexcept {
        return session_counter_.fetch_add(1, std::memory_order_relaxed);
    }
    // How many numbers have been handed out.
    std::uint64_t sessions_numbered() const noexcept {
        return session_counter_.load(std::memory_order_relaxed);
    }

    // Registers `entry` under `address`, unless a `/sync` has happened since
    // `sync_epoch` was read (with the configuration the session authenticated
    // against) and that sync's configuration does not allow the entry's
    // peer at `address`: then nothing changes and the result is false. An
    // older session's entry under `address` is replaced and dropped after
    // unlocking (closing its PacketQueue wakes its writer); that session's
    // reader is left alone, since it is the same identity that authenticated
    // again, and stays known to `/sync`. Of the replaced sessions of
    // `address` that are still live and not yet revoked, the newest
    // REPLACED_SESSIONS_KEPT stay; the older ones are revoked (one without a
    // revocation is only forgotten here).
    bool register_session(const IpAddress& address, SessionEntry entry, std::uint64_t sync_epoch);
    // As register_session, without the check.
    void insert_or_replace(const IpAddress& address, SessionEntry entry);

    // The session `session_id` has ended: it is forgotten, and the entry for
    // `address` removed only if it still belongs to it; a newer session's
    // entry stays. True when the entry was removed.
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

    // Counts the `/sync`s applied so far. Read under the `Config` read lock
    // together with the configuration a connection authenticates against.
    std::uint64_t sync_epoch() const;

    // Applies a `/sync` whose configuration enables `peers`, as one batch
    // under the mutex: every live session whose peer is not enabled with its
    // address is revoked (its reader stops forwarding and ends), and the
    // entry under each such address is dropped if it belongs to one of them
    // (its writer ends as its PacketQueue closes). `before_each(address)`
    // runs once per address with a session to end, before they are ended; it
    // runs under the mutex, so it must not touch this map or wait. From now
    // on a registration that read an earlier epoch is checked against `peers`.
    void apply_sync(EnabledPeers peers, const std::function<void(const IpAddress&)>& before_each);

private:
    struct LiveSession {
        IpAddress address;
        std::string peer_id;
        std::shared_ptr<SessionRevocation> revocation;
    };

    // Puts the entry in place; the entry it replaces goes to `replaced`.
    void insert_locked(const IpAddress& address, SessionEntry entry, std::optional<SessionEntry>& replaced);
    // Counts `session_id`, just replaced under `address`, among that
    // address's replaced sessions and revokes those beyond the bound.
    void keep_replaced_locked(const IpAddress& address, std::uint64_t session_id);

    std::atomic<std::uint64_t> session_counter_{0};
    mutable std::mutex mutex_;
    std::unordered_map<IpAddress, SessionEntry> map_;
    // Every session from its registration to its end, by session_id.
    std::unordered_map<std::uint64_t, LiveSession> live_;
    // Per address, the live sessions whose entry was replaced and that no
    // revocation has reached yet, oldest first: at most
    // REPLACED_SESSIONS_KEPT each, and only while one of them lives.
    std::unordered_map<IpAddress, std::deque<std::uint64_t>> replaced_;
    std::uint64_t sync_epoch_ = 0;
    // The peers of the last `/sync`, once there has been one.
    std::optional<EnabledPeers> synced_peers_;
};

using SharedSessionMap = std::shared_ptr<SessionMap>;

}  // namespace velmora
