// The log-filter parser on arbitrary values; a parsed filter is queried.
#include <string>

#include "log/log.hpp"

using namespace velmora::log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    auto filter = Filter::parse(value);
    if (filter) {
        (void)filter->enabled(SERVER, Level::Info);
        (void)filter->enabled(CONNECTION, Level::Debug);
    }
    Filter fallback = Filter::from_environment_value(value.c_str());
    (void)fallback.enabled(TUN_DEVICE, Level::Error);
    return 0;
}
