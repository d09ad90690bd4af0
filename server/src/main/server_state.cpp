// Building a connection's settings from the running configuration.
#include "main/server_state.hpp"

namespace velmora {

// The --stealth value wins whenever it is set, even as an empty string; only without it is the
// snapshot's camouflage used, and replays is moved in from the caller.
ConnectionSettings build_connection_settings(const SharedSnapshot& config,
                                             const std::optional<std::string>& stealth,
                                             SharedReplayGuard replays) {
    ConnectionSettings settings;
    settings.camouflage = stealth ? stealth : config->camouflage();
    settings.config = config;
    settings.replays = std::move(replays);
    return settings;
}

}  // namespace velmora
