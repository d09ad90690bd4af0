// The process-wide logger pointed at a memory file for the life of a test, so
// the test can read what the code under test logged. Header-only: it needs the
// log module, which only the programs that use it link.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "wait_until.hpp"

namespace velmora::test {

class LogCapture {
public:
    // Lines the filter (such as "info" or "debug") enables, without colour.
    explicit LogCapture(std::string_view filter = "info")
        : fd_(::memfd_create("velmora-test-log", MFD_CLOEXEC)) {
        log::replace_for_testing({*log::Filter::parse(filter), false, fd_});
    }
    // Back to logging nothing, as before any capture.
    ~LogCapture() {
        log::replace_for_testing({*log::Filter::parse("off"), false, 2});
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        struct stat st{};
        if (::fstat(fd_, &st) != 0) return {};
        std::string out(static_cast<std::size_t>(st.st_size), '\0');
        ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // How often `needle` occurs in the text so far.
    std::size_t count(std::string_view needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
        return n;
    }
    // Whether `needle` came to occur `times` times within `limit`.
    bool wait_for(std::string_view needle, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([&] { return count(needle) >= times; }, limit, std::chrono::milliseconds(10));
    }

private:
    int fd_;
};

}  // namespace velmora::test
