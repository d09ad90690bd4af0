/*
 * Tracks sessions by tunnel address and by session id under one mutex. The per-address map holds
 * the current entry, the live table holds every running session including replaced ones, and each
 * address remembers a bounded run of replaced ids, revoking the oldest beyond the limit. A sync
 * bumps the epoch, stores the enabled peers and revokes live sessions they no longer allow; later
 * registrations from an older epoch are checked against that set.
 */
#include "session/session_map.hpp"

#include <algorithm>

namespace velmora {

// Only enabled peers are recorded; one peer id may gather several addresses.
EnabledPeers::EnabledPeers(const std::vector<PeerConfig>& peers) {
    for (const auto& peer : peers)
        if (peer.enabled) addresses_[peer.peer_id].push_back(peer.ip_address);
}

// False for an unknown peer id or an address not listed under it.
bool EnabledPeers::allows(std::string_view peer_id, const IpAddress& address) const {
    auto it = addresses_.find(std::string(peer_id));
    return it != addresses_.end() &&
           std::find(it->second.begin(), it->second.end(), address) != it->second.end();
}

void SessionMap::insert_locked(const IpAddress& address, SessionEntry entry,
                               std::optional<SessionEntry>& replaced) {
    // Every session goes into the live table, even one later displaced, so a sync or replacement
    // can still revoke it.
    live_.insert_or_assign(entry.session_id, LiveSession{address, entry.peer_id, entry.revocation});
    auto [it, inserted] = map_.try_emplace(address, std::move(entry));
    // The displaced entry moves into `replaced` for the caller to destroy after unlocking;
    // re-inserting the same session id counts as no replacement.
    if (!inserted) {
        const std::uint64_t older = it->second.session_id;
        replaced.emplace(std::move(it->second));
        it->second = std::move(entry);
        if (older != it->second.session_id) keep_replaced_locked(address, older);
    }
}

void SessionMap::keep_replaced_locked(const IpAddress& address, std::uint64_t session_id) {
    auto& ids = replaced_[address];
    // One that a `/sync` has revoked is ending by itself: it holds no place.
    std::erase_if(ids, [this](std::uint64_t id) {
        auto session = live_.find(id);
        return session == live_.end() ||
               (session->second.revocation && session->second.revocation->revoked());
    });
    ids.push_back(session_id);
    // If the limit were 2 and a third id arrived, the oldest would be revoked and dropped.
    while (ids.size() > REPLACED_SESSIONS_KEPT) {
        // Its reader ends at the wake-up; the session then forgets itself.
        auto oldest = live_.find(ids.front());
        if (oldest != live_.end() && oldest->second.revocation) oldest->second.revocation->revoke();
        ids.pop_front();
    }
}

bool SessionMap::register_session(const IpAddress& address, SessionEntry entry, std::uint64_t sync_epoch) {
    std::optional<SessionEntry> replaced;  // dropped after unlocking: closing its queue wakes its writer
    std::lock_guard lock(mutex_);
    // Registrations from the current epoch pass, as their configuration already reflects the last
    // sync; with no sync yet, every registration passes.
    if (sync_epoch != sync_epoch_ && synced_peers_ && !synced_peers_->allows(entry.peer_id, address))
        return false;
    insert_locked(address, std::move(entry), replaced);
    return true;
}

void SessionMap::insert_or_replace(const IpAddress& address, SessionEntry entry) {
    std::optional<SessionEntry> replaced;
    std::lock_guard lock(mutex_);
    insert_locked(address, std::move(entry), replaced);
}

bool SessionMap::remove_if_own(const IpAddress& address, std::uint64_t session_id) {
    std::lock_guard lock(mutex_);
    // Live and replaced records go unconditionally, but the route only if it still names this
    // session, so a replaced session never removes its successor's route.
    live_.erase(session_id);
    if (auto older = replaced_.find(address); older != replaced_.end()) {
        std::erase(older->second, session_id);
        if (older->second.empty()) replaced_.erase(older);
    }
    auto it = map_.find(address);
    if (it == map_.end() || it->second.session_id != session_id) return false;
    map_.erase(it);
    return true;
}

std::optional<std::uint64_t> SessionMap::session_id(const IpAddress& address) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(address);
    if (it == map_.end()) return std::nullopt;
    return it->second.session_id;
}

std::vector<IpAddress> SessionMap::addresses() const {
    std::vector<IpAddress> keys;
    std::lock_guard lock(mutex_);
    keys.reserve(map_.size());
    for (const auto& [address, entry] : map_) keys.push_back(address);
    return keys;
}

std::uint64_t SessionMap::sync_epoch() const {
    std::lock_guard lock(mutex_);
    return sync_epoch_;
}

void SessionMap::apply_sync(EnabledPeers peers, const std::function<void(const IpAddress&)>& before_each) {
    std::lock_guard lock(mutex_);
    // Bumped first, so connections configured before this sync are checked against the new set on
    // registering.
    ++sync_epoch_;
    synced_peers_.emplace(std::move(peers));

    // The sessions to end, grouped by address in the order first met. One
    // already revoked by an earlier sync is still ending: not again.
    std::vector<std::pair<IpAddress, std::vector<std::uint64_t>>> ending;
    std::unordered_map<IpAddress, std::size_t> group_of;
    for (const auto& [id, session] : live_) {
        if (session.revocation && session.revocation->revoked()) continue;
        if (synced_peers_->allows(session.peer_id, session.address)) continue;
        auto [group, fresh] = group_of.try_emplace(session.address, ending.size());
        if (fresh) ending.emplace_back(session.address, std::vector<std::uint64_t>{});
        ending[group->second].second.push_back(id);
    }

    for (const auto& [address, ids] : ending) {
        // Called once per address, with the lock held, before its sessions are revoked.
        before_each(address);
        for (std::uint64_t id : ids)
            if (const auto& revocation = live_.at(id).revocation) revocation->revoke();
        // The route goes only when its current session is among those ended here.
        auto entry = map_.find(address);
        if (entry != map_.end() && std::find(ids.begin(), ids.end(), entry->second.session_id) != ids.end())
            map_.erase(entry);
    }
}

}  // namespace velmora
