// How an operating-system error reads in this module's errors and log lines.
#pragma once

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velmora {

// "Device or resource busy (os error 16)".
inline std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace velmora
