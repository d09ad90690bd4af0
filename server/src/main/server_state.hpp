// What start-up builds once and the accept loop hands out a share of to every
// connection: the running configuration, the session map, the TUN interface,
// the --stealth override and the loops connections are spread over.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/shared_config.hpp"
#include "connection/settings.hpp"
#include "runtime/shards.hpp"
#include "session/session_map.hpp"
#include "tun_device/tun_device.hpp"

namespace velmora {

struct ServerState {
    SharedConfig config;
    SharedSessionMap sessions;
    SharedTunDevice tun;
    std::optional<std::string> stealth;  // camouflage target that overrides the configuration
    std::shared_ptr<LoopRing> loops;     // where each new connection lives
    SharedReplayGuard replays;           // the identities accepted lately
    // The camouflage relays' budget, set by the accept loop, which sizes it
    // from the admission gate it makes.
    std::shared_ptr<AdmissionGate> relays{};
};

// What a connection needs from the running configuration: its camouflage
// target and a share of the snapshot, whatever the number of peers; and a
// share of the process's replay guard.
ConnectionSettings build_connection_settings(const SharedSnapshot& config,
                                             const std::optional<std::string>& stealth,
                                             SharedReplayGuard replays);

}  // namespace velmora
