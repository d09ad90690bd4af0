// The parsed command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/ip_address.hpp"

namespace velmora {

struct Args {
    std::string config = "server.toml";  // configuration file path, as given
    bool example_config = false;
    bool validate = false;
    std::optional<std::string> stealth;  // camouflage target overriding the configuration
    IpAddress control_ip = *IpAddress::parse("127.0.0.1");
    std::uint16_t control_port = 3001;
};

}  // namespace velmora
