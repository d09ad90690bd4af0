// The logger: filter directives, the line layout and the writer.
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace velmora::log {
namespace {

// Matches the six characters that std::isspace accepts in the C locale, without depending on the
// current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty or all-whitespace text comes back as an empty view, which parse_directive rejects as an
// empty directive.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A directive must begin with one of these characters or with '['; anything else fails as an
// invalid filter directive before any splitting is done.
bool starts_target(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':';
}

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte does not start one.
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
    // Index 0 is read unchecked, so `text` must be non-empty; append_escaped only calls this with
    // a start position below the message size.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms, and
    // bytes above 0xF4 could only encode values past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as not UTF-8, so the caller escapes just
    // its lead byte.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates: E0 80 80 decodes to 0,
    // which is below its minimum of 0x800, so the result is 0.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

// `value` must be below 100; it is only given a month, day, hour, minute or second.
void append_two_digits(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

constexpr char HEX[] = "0123456789abcdef";

// Days since 1970-01-01 to a proleptic Gregorian date.
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    // Subtracting one less than the divisor before dividing makes negative day counts round down
    // rather than toward zero, so dates before the epoch land in the right era.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // `mp` counts months from March, so January and February belong to the following calendar
    // year, hence the extra one.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Every word is five characters wide so that targets line up; Off, and any value outside the enum,
// prints as "  OFF".
std::string_view level_word(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            break;
    }
    return "  OFF";
}

// Off gets no escape sequence at all, so nothing needs resetting for it.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
        case Level::Off:
            break;
    }
    return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

}  // namespace

// ---- Filter ---------------------------------------------------------------

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> NAMES[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    // A single digit 0 to 5 is cast straight to Level, so this relies on the enum's numeric
    // values. Names compare case-insensitively: "WARN", "Warn" and "warn" all give Level::Warn.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
    for (const auto& [name, level] : NAMES) {
        if (name.size() == text.size() &&
            std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                // Only the input side is lowered, because every name in the table is already
                // lowercase.
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            return level;
    }
    return std::nullopt;
}

Result<Directive> parse_directive(std::string_view text) {
    text = trim(text);
    if (text.empty()) return fail("empty directive");
    if (text[0] != '[' && !starts_target(text[0])) return fail("invalid filter directive");

    Directive directive;
    // For "velmora::net=debug", `end` stops at '=', giving target "velmora::net" and level Debug.
    // A leading '[' makes `end` 0, so no target is set and the directive applies to every target.
    std::size_t end = text.find_first_of("=[");
    if (end != 0) directive.target = std::string(text.substr(0, end));
    if (end == std::string_view::npos) {
        // A bare word: a level when it names one, else a target with every level.
        if (auto level = parse_level(text)) {
            directive.target.reset();
            directive.level = *level;
        }
        return directive;
    }

    std::string_view rest = text.substr(end);
    // When no span selector follows, rest[0] is '=' here, because find_first_of stopped at '=' or
    // '['.
    if (rest[0] == '[') {
        // A span selector. This server opens no spans, so the directive is
        // accepted (it would be valid wherever such filters are) but can
        // never match one of its events.
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail("invalid span filter");
        directive.matches_nothing = true;
        rest.remove_prefix(close + 1);
        if (rest.empty()) return directive;
        if (rest[0] != '=') return fail("invalid filter directive");
    }

    std::string_view level_text = rest.substr(1);
    // "target=" with nothing after it keeps the default level of Directive.
    if (level_text.empty()) return directive;
    auto level = parse_level(level_text);
    if (!level) return fail("invalid level: {}", level_text);
    directive.level = *level;
    return directive;
}

// Splits on commas. Empty pieces, as in "a,,b" or a trailing comma, are skipped. One bad directive
// fails the whole filter.
Result<Filter> Filter::parse(std::string_view value) {
    Filter filter;
    while (true) {
        std::size_t comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        if (!piece.empty()) {
            auto directive = parse_directive(piece);
            if (!directive) return fail(std::move(directive.error()));
            // max_level_ is the most verbose level any directive could allow; publish copies it
            // into detail::max_level as a quick global gate. For "info,velmora::net=trace" it
            // becomes Trace. Span directives are left out of it because they never match.
            if (!directive->matches_nothing)
                filter.max_level_ = std::max(filter.max_level_, directive->level);
            filter.directives_.push_back(std::move(*directive));
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return filter;
}

Filter Filter::info() {
    Filter filter;
    filter.directives_.push_back(Directive{std::nullopt, Level::Info, false});
    filter.max_level_ = Level::Info;
    return filter;
}

// An unset, non-UTF-8 or unparsable value falls back to info without reporting anything.
Filter Filter::from_environment_value(const char* value) {
    if (value == nullptr || !is_valid_utf8(value)) return info();
    auto filter = parse(value);
    if (!filter) return info();
    return std::move(*filter);
}

// The directive with the longest matching target wins. An untargeted directive has length 0, so it
// acts as the fallback. The match is a plain text prefix, so "velmora" also matches "velmorax".
// With no matching directive, nothing is enabled.
bool Filter::enabled(std::string_view target, Level level) const {
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& directive : directives_) {
        if (directive.matches_nothing) continue;
        std::size_t length = 0;
        if (directive.target) {
            if (!target.starts_with(*directive.target)) continue;
            length = directive.target->size();
        }
        // Equal lengths mean the same target (both are prefixes of one text): the later wins.
        if (best == nullptr || length >= best_length) {
            best = &directive;
            best_length = length;
        }
    }
    // Example: with "warn,velmora=debug", a Debug event from target "velmora::net" picks the
    // second directive and passes. The same event from "other" only matches "warn" and is dropped.
    return best != nullptr && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

// ---- Line layout ----------------------------------------------------------

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t fraction = micros % 1'000'000;
    // Times before the epoch give negative counts, and truncating division would leave a negative
    // fraction. For -1 µs, seconds goes from 0 to -1 and fraction becomes 999999.
    if (fraction < 0) fraction += 1'000'000, seconds -= 1;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    // Continuing the example: seconds -1 gives days -1 and second 86399, so the line reads
    // 1969-12-31T23:59:59.999999Z.
    if (second_of_day < 0) second_of_day += 86400, days -= 1;
    const CivilDate date = civil_from_days(days);

    char buffer[32];
    fmt::format_to_n_result<char*> year;
    // Years past four digits get a leading '+', and negative years a '-' with at least four
    // digits. The 32-byte buffer holds any 64-bit year.
    if (date.year > 9999) {
        year = fmt::format_to_n(buffer, sizeof buffer, "+{}", date.year);
    } else if (date.year < 0) {
        year = fmt::format_to_n(buffer, sizeof buffer, "-{:04}", -date.year);
    } else {
        year = fmt::format_to_n(buffer, sizeof buffer, "{:04}", date.year);
    }
    out.append(buffer, year.out);
    out.push_back('-');
    append_two_digits(out, date.month);
    out.push_back('-');
    append_two_digits(out, date.day);
    out.push_back('T');
    const auto sod = static_cast<unsigned>(second_of_day);
    append_two_digits(out, sod / 3600);
    out.push_back(':');
    append_two_digits(out, sod / 60 % 60);
    out.push_back(':');
    append_two_digits(out, sod % 60);
    out.push_back('.');
    char digits[6];
    auto f = static_cast<unsigned>(fraction);
    // Always six digits, zero-padded, filled from the right: a fraction of 42 prints as 000042.
    for (int i = 5; i >= 0; --i, f /= 10) digits[i] = static_cast<char>('0' + f % 10);
    out.append(digits, sizeof digits);
    out.push_back('Z');
}

// Printable ASCII and valid multi-byte characters above U+009F are not copied one by one; the
// pending run from `plain` is flushed only when an escape is written, and once more at the end.
void append_escaped(std::string& out, std::string_view message) {
    std::size_t plain = 0;  // start of the run not yet copied
    std::size_t i = 0;
    while (i < message.size()) {
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++i;
            continue;
        }
        if (byte < 0x80 && byte != 0x1B && byte != 0x07 && byte != 0x08 && byte != 0x0C && byte != 0x7F) {
            ++i;  // tab, newline, carriage return and the other C0 controls pass unchanged
            continue;
        }
        char32_t code_point = 0;
        std::size_t length = decode_utf8(message.substr(i), code_point);
        // Only a two-byte sequence can decode to U+0080..U+009F, since longer forms have higher
        // minimums. A length of 1 reaching this point therefore means one of the excluded ASCII
        // controls, and 0 means invalid bytes.
        if (length > 1 && code_point > 0x9F) {
            i += length;
            continue;
        }
        out.append(message.data() + plain, i - plain);
        // Example: ESC is written as the four characters \x1b and DEL as \x7f, so a message cannot
        // send control sequences to the terminal.
        if (length == 1) {  // ESC, BEL, BS, FF, DEL
            out.append({'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]});
        } else if (length == 2) {  // U+0080 to U+009F: the C1 controls
            out.append({'\\', 'u', '{', HEX[code_point >> 4], HEX[code_point & 0xF], '}'});
        } else {
            // Not UTF-8. Written raw, a lone byte could be taken as a C1 control
            // by a terminal that is not in UTF-8 mode.
            out.append({'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]});
            length = 1;
        }
        i += length;
        plain = i;
    }
    out.append(message.data() + plain, message.size() - plain);
}

// Lays out "timestamp LEVEL target: message" plus a newline. Only the message is escaped; the
// target is appended as given.
void append_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, bool colour) {
    if (colour) {
        out.append(DIM);
        append_timestamp(out, time);
        out.append(RESET);
        out.push_back(' ');
        out.append(level_colour(level));
        out.append(level_word(level));
        out.append(RESET);
        out.push_back(' ');
        out.append(DIM);
        out.append(target);
        out.append(RESET);
        out.append(DIM);
        out.push_back(':');
        out.append(RESET);
    } else {
        append_timestamp(out, time);
        out.push_back(' ');
        out.append(level_word(level));
        out.push_back(' ');
        out.append(target);
        out.push_back(':');
    }
    out.push_back(' ');
    append_escaped(out, message);
    out.push_back('\n');
}

// ---- The process-wide logger ----------------------------------------------

namespace {

// The settings pointer is stored with release and loaded with acquire, so a reader sees fully
// built settings. install_mutex serialises installs, and write_mutex keeps lines from different
// threads from interleaving.
std::atomic<const LoggerSettings*> current_logger{nullptr};
std::mutex install_mutex;
std::mutex write_mutex;

void publish(LoggerSettings settings) {
    // Never freed, and never destroyed at exit: a thread may still be inside
    // write_event with an older one.
    static auto* all_installed = new std::vector<std::unique_ptr<const LoggerSettings>>;
    // The older settings stay alive in all_installed, so a pointer loaded earlier by another
    // thread still points to valid memory.
    auto* installed = new LoggerSettings(std::move(settings));
    all_installed->emplace_back(installed);
    current_logger.store(installed, std::memory_order_release);
    detail::max_level.store(static_cast<std::uint8_t>(installed->filter.max_level()),
                            std::memory_order_release);
    // The generation is bumped last, after the new logger and max level are visible, so that call
    // sites re-run refresh against the new filter.
    detail::generation.fetch_add(1, std::memory_order_acq_rel);
}

// Per-thread buffers are reused across lines so that each line keeps their capacity. `busy` marks
// a line in progress on this thread.
struct LineBuffers {
    fmt::memory_buffer message;
    std::string line;
    bool busy = false;
};

thread_local LineBuffers buffers;

// Writes the whole text or returns the errno of the failure.
int write_all(int fd, std::string_view text) {
    // The lock is held across the whole loop, so the rest of a short write is never split by
    // another thread's line. EINTR is retried; any other error stops the write.
    std::lock_guard lock(write_mutex);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void report_write_failure(int error_number) {
    // Uses a fixed stack buffer and writes straight to fd 2 instead of using the logger, so
    // reporting cannot recurse into a failing write. The size is one byte short to leave room for
    // the newline, and long errors are truncated.
    char buffer[256];
    auto result =
        fmt::format_to_n(buffer, sizeof buffer - 1, "velmora-server: failed to write a log line: {}",
                         std::strerror(error_number));
    *result.out++ = '\n';
    [[maybe_unused]] ssize_t ignored = ::write(2, buffer, static_cast<std::size_t>(result.out - buffer));
}

void format_and_write(const LoggerSettings& logger, LineBuffers& local, const detail::CallSite& site,
                      fmt::string_view format, fmt::format_args args) {
    local.message.clear();
    fmt::vformat_to(fmt::appender(local.message), format, args);
    local.line.clear();
    append_line(local.line, std::chrono::system_clock::now(), site.level, site.target,
                std::string_view(local.message.data(), local.message.size()), logger.colour);
    if (int error_number = write_all(logger.fd, local.line)) report_write_failure(error_number);
}

}  // namespace

// Colour stays on unless NO_COLOR holds a non-empty UTF-8 value; an empty value counts as unset.
bool colour_from_environment_value(const char* no_color) {
    return no_color == nullptr || no_color[0] == '\0' || !is_valid_utf8(no_color);
}

Status install(LoggerSettings settings) {
    std::lock_guard lock(install_mutex);
    // Only the first install succeeds; a later one fails and leaves the first settings in place.
    if (current_logger.load(std::memory_order_acquire) != nullptr)
        return fail("a logger is already installed");
    publish(std::move(settings));
    return {};
}

void replace_for_testing(LoggerSettings settings) {
    std::lock_guard lock(install_mutex);
    // Skips the already-installed check and replaces the settings outright; earlier ones are kept
    // alive by publish.
    publish(std::move(settings));
}

namespace detail {

bool CallSite::refresh() {
    const std::uint32_t current_generation = generation.load(std::memory_order_acquire);
    const LoggerSettings* logger = current_logger.load(std::memory_order_acquire);
    const bool verdict = logger != nullptr && logger->filter.enabled(target, level);
    // The generation is packed above the verdict bit, tying the cached answer to the settings it
    // was computed under. With no logger installed the verdict is false.
    state.store((current_generation << 1) | (verdict ? 1u : 0u), std::memory_order_relaxed);
    return verdict;
}

void write_event(const CallSite& site, fmt::string_view format, fmt::format_args args) noexcept {
    const LoggerSettings* logger = current_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    try {
        // A formatter that logs would otherwise clear the message buffer this thread is still
        // formatting into, so the nested line gets buffers of its own.
        if (buffers.busy) {
            // Logging from inside a formatter of this thread's own line.
            LineBuffers fresh;
            format_and_write(*logger, fresh, site, format, args);
            return;
        }
        buffers.busy = true;
        // Resets `busy` even when formatting throws, so later lines on this thread go back to the
        // reused buffers.
        struct Release {
            ~Release() { buffers.busy = false; }
        } release;
        format_and_write(*logger, buffers, site, format, args);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A formatter that throws (or memory running out) costs this one line,
        // never the caller.
    }
}

}  // namespace detail
}  // namespace velmora::log

namespace velmora {

void init_logging() {
    // Lines go to standard output. The filter comes from VELMORA_LOG and colour from NO_COLOR.
    log::LoggerSettings settings{
        .filter = log::Filter::from_environment_value(std::getenv("VELMORA_LOG")),
        .colour = log::colour_from_environment_value(std::getenv("NO_COLOR")),
        .fd = 1,
    };
    // A second call finds a logger already installed and ends the process with status 101.
    if (!log::install(std::move(settings))) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::exit(101);
    }
}

}  // namespace velmora
