// What one connection needs from the configuration, copied out under the
// `Config` read lock when its connection task starts and never refreshed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

struct ConnectionSettings {
    // The `--stealth` value if given, else the `stealth` table's `camouflage`
    // when its `enabled` is true, else none. Set exactly for stealth connections.
    std::optional<std::string> camouflage;
    std::vector<PeerConfig> peers;  // deep copy, configuration order
    std::uint16_t mtu = 0;          // low 16 bits of network.mtu
    std::vector<IpAddress> dns;
    std::vector<IpAddress> fallbacks;
    std::optional<std::string> public_addr;
};

}  // namespace velmora
