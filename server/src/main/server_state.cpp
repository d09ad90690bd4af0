// Building a connection's settings from the running configuration.
#include "main/server_state.hpp"

namespace velmora {

ConnectionSettings build_connection_settings(const SharedSnapshot& config,
                                             const std::optional<std::string>& stealth) {
    ConnectionSettings settings;
    settings.camouflage = stealth ? stealth : config->camouflage();
    settings.config = config;
    return settings;
}

}  // namespace velmora
