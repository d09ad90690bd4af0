// The example configuration printed by --example-config.
#pragma once

#include <string>

#include "config/config.hpp"
#include "velmora/error.hpp"

namespace velmora {

// The fixed example record.
Config build_example_config();

// The TOML text of a Config, in the layout of the example (the only TOML the
// server writes).
std::string write_config_toml(const Config& config);

// Prints the example and one more line break on standard output;
// "failed printing to stdout: {}" when standard output cannot be written.
Status print_example_config();

}  // namespace velmora
