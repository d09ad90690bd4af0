// The process-wide logger: one filter, one line formatter, one writer to
// standard output, installed once by init_logging().
//
//   VLOG_INFO(velmora::log::SERVER, "Loading configuration from {}", path);
//
// A statement first compares its level with the most verbose level that any
// filter directive enables (one relaxed atomic load), then consults a verdict
// cached in the statement's own static call site, so an event that the filter
// suppresses evaluates none of its arguments and formats nothing. The target
// of a statement must therefore be the same every time it runs: use the
// constants below.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/text.hpp"

namespace velmora::log {

// Numeric values are the filter's level numbers: a larger value is more verbose.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view SERVER = "velmora_server";
inline constexpr std::string_view CONNECTION = "velmora_server::connection";
inline constexpr std::string_view TUN_DEVICE = "velmora_server::tun_device";

// ---- Filter ---------------------------------------------------------------

struct Directive {
    std::optional<std::string> target;  // none: every target
    Level level = Level::Trace;
    bool matches_nothing = false;  // a span selector: this server opens no spans
};

class Filter {
public:
    // The value of the log-filter variable: comma-separated directives.
    // Fails on the first directive that does not parse.
    static Result<Filter> parse(std::string_view value);
    // What the process uses: unset (nullptr), not UTF-8, or any bad directive
    // gives "info"; an empty value (or only commas) enables nothing.
    static Filter from_environment_value(const char* value);
    static Filter info();

    bool enabled(std::string_view target, Level level) const;
    // The most verbose level that any directive enables.
    Level max_level() const { return max_level_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
    Level max_level_ = Level::Off;
};

// One directive (without surrounding commas); white space around it is ignored.
Result<Directive> parse_directive(std::string_view text);
std::optional<Level> parse_level(std::string_view text);

// ---- Line layout ----------------------------------------------------------

// "2024-01-02T03:04:05.123456Z", UTC, microseconds truncated.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);
// The message with terminal control characters escaped.
void append_escaped(std::string& out, std::string_view message);
// One whole log line, newline included.
void append_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, bool colour);

// ---- The process-wide logger ----------------------------------------------

struct LoggerSettings {
    Filter filter;
    bool colour = true;
    int fd = 1;  // standard output; tests point it elsewhere
};

// Colour is off exactly when NO_COLOR is set, valid UTF-8 and not empty.
bool colour_from_environment_value(const char* no_color);

// Fails when a logger is already installed.
Status install(LoggerSettings settings);
// Tests only: replaces the installed logger. The old one is kept alive, since
// other threads may still be writing through it.
void replace_for_testing(LoggerSettings settings);

namespace detail {

inline std::atomic<std::uint8_t> max_level{0};
inline std::atomic<std::uint32_t> generation{0};  // bumped at each install

struct CallSite {
    std::string_view target;
    Level level;
    // generation << 1 | verdict; 0 until first use.
    std::atomic<std::uint32_t> state{0};

    bool enabled() {
        std::uint32_t s = state.load(std::memory_order_relaxed);
        if ((s >> 1) == generation.load(std::memory_order_relaxed)) return (s & 1u) != 0;
        return refresh();
    }
    bool refresh();
};

inline bool passes_max_level(Level level) {
    return static_cast<std::uint8_t>(level) <= max_level.load(std::memory_order_relaxed);
}

void write_event(const CallSite& site, fmt::string_view format, fmt::format_args args) noexcept;

template <class... Args>
void emit(const CallSite& site, fmt::format_string<Args...> format, Args&&... args) noexcept {
    write_event(site, format, fmt::make_format_args(args...));
}

}  // namespace detail
}  // namespace velmora::log

namespace velmora {

// Installs the process-wide logger from VELMORA_LOG and NO_COLOR. Ends the
// process with status 101 if a logger is already installed.
void init_logging();

}  // namespace velmora

#define VLOG_EVENT_(level_, target_, ...)                                                    \
    do {                                                                                     \
        if (::velmora::log::detail::passes_max_level(level_)) {                              \
            static ::velmora::log::detail::CallSite vlog_site_{(target_), (level_)};         \
            if (vlog_site_.enabled()) ::velmora::log::detail::emit(vlog_site_, __VA_ARGS__); \
        }                                                                                    \
    } while (false)

#define VLOG_ERROR(target, ...) VLOG_EVENT_(::velmora::log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_EVENT_(::velmora::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_EVENT_(::velmora::log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_EVENT_(::velmora::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG_EVENT_(::velmora::log::Level::Trace, target, __VA_ARGS__)
