// Building the shared view of the running configuration.
#include "config/snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velmora/text.hpp"

namespace velmora {
namespace {

Result<PublicKey32> decode_public_key(const std::string& hex) {
    auto bytes = decode_hex(hex);
    if (!bytes) return fail(std::move(bytes.error()).context("Invalid public key hex in server config"));
    if (bytes->size() != 32) return fail("Config pubkey wrong length");
    PublicKey32 key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

}  // namespace

ConfigSnapshot::ConfigSnapshot(Config config) : config_(std::move(config)) {
    if (config_.stealth.enabled && config_.stealth.camouflage) camouflage_ = config_.stealth.camouflage;
    peers_.reserve(config_.peers.size());
    for (const PeerConfig& peer : config_.peers) {
        longest_peer_id_ = std::max(longest_peer_id_, peer.peer_id.size());
        // Of several peers with one peer_id the first stays: the later ones
        // can never be reached, so their keys are not decoded at all.
        if (peers_.contains(peer.peer_id)) continue;
        peers_.emplace(std::string_view(peer.peer_id), KnownPeer{peer, decode_public_key(peer.public_key)});
    }
}

const KnownPeer* ConfigSnapshot::find_peer(std::string_view peer_id) const {
    auto found = peers_.find(peer_id);
    return found == peers_.end() ? nullptr : &found->second;
}

SharedSnapshot make_config_snapshot(Config config) {
    return std::make_shared<const ConfigSnapshot>(std::move(config));
}

}  // namespace velmora
