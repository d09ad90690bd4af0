// The running configuration as connections see it: built once each time the
// configuration is loaded or replaced, then shared, read-only, by every
// connection accepted until the next replacement.
//
// A connection takes a reference instead of a copy, so what it costs no
// longer grows with the number of configured peers: the handshake finds the
// claimed peer in a hash index and gets its public key already decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"
#include "velmora/crypto.hpp"
#include "velmora/error.hpp"

namespace velmora {

// A configured peer as the handshake finds it.
struct KnownPeer {
    const PeerConfig& config;
    // The configured key decoded from hex, or the error that the handshake
    // reports for it once the client's timestamp has passed: a bad key is
    // judged per handshake, never when the configuration loads.
    Result<PublicKey32> public_key;
};

class ConfigSnapshot {
public:
    explicit ConfigSnapshot(Config config);
    ConfigSnapshot(const ConfigSnapshot&) = delete;
    ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;

    const Config& config() const { return config_; }

    // The first peer in configuration order whose peer_id has exactly these
    // bytes, or nullptr.
    const KnownPeer* find_peer(std::string_view peer_id) const;

    // The `stealth` table's `camouflage` when its `enabled` is true; the
    // `--stealth` option, which takes precedence, is the connection's to add.
    const std::optional<std::string>& camouflage() const { return camouflage_; }
    // The low 16 bits of network.mtu, as announced to peers.
    std::uint16_t mtu() const { return static_cast<std::uint16_t>(config_.network.mtu); }
    // The byte length of the longest peer_id of any configured peer, enabled
    // or not (a disabled one is still answered): no client's identity can be
    // longer than the one it names, so this bounds what a first flight that
    // may succeed holds.
    std::size_t longest_peer_id() const { return longest_peer_id_; }

private:
    Config config_;  // never changed: the index points into its peer list
    std::unordered_map<std::string_view, KnownPeer> peers_;
    std::optional<std::string> camouflage_;
    std::size_t longest_peer_id_ = 0;
};

using SharedSnapshot = std::shared_ptr<const ConfigSnapshot>;

SharedSnapshot make_config_snapshot(Config config);

}  // namespace velmora
