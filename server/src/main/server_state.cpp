// Building a connection's settings from the running configuration.
#include "main/server_state.hpp"

namespace velmora {

ConnectionSettings build_connection_settings(const Config& config,
                                             const std::optional<std::string>& stealth) {
    ConnectionSettings settings;
    if (stealth)
        settings.camouflage = *stealth;
    else if (config.stealth.enabled && config.stealth.camouflage)
        settings.camouflage = *config.stealth.camouflage;
    settings.peers = clone_peers(config.peers);
    settings.mtu = static_cast<std::uint16_t>(config.network.mtu);  // low 16 bits, as announced to peers
    settings.dns = config.network.dns;
    settings.fallbacks = config.server.fallbacks;
    settings.public_addr = config.server.public_addr;
    return settings;
}

}  // namespace velmora
