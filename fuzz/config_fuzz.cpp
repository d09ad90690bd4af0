// parse_config on arbitrary text: an error or a whole Config, never a crash.
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = velmora::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) (void)config.error().message().size();
    return 0;
}
