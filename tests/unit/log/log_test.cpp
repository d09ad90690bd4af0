// The logger: which events a filter value lets through, the exact bytes of a
// line, escaping, and the writer (whole lines, arguments of suppressed events
// never evaluated, a failed write costs one line).
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace velmora::log {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// One row of the filter table: the environment value, an event's target and level, and whether
// that event is written.
struct FilterCase {
    const char* value;  // nullptr: the variable is unset
    std::string_view target;
    Level level;
    bool written;
};

// Each value is parsed as the environment variable would be, then asked about one target and
// level. A value that fails to parse falls back to "info", while an empty or comma-only value
// turns everything off.
TEST(LogFilter, DecidesPerTargetAndLevel) {
    const FilterCase cases[] = {
        // Unset: "info" for every target.
        {nullptr, SERVER, Level::Info, true},
        {nullptr, CONNECTION, Level::Error, true},
        {nullptr, CONNECTION, Level::Debug, false},
        // Empty or only commas: nothing at all, not even ERROR.
        {"", SERVER, Level::Error, false},
        {",", SERVER, Level::Error, false},
        {",,", TUN_DEVICE, Level::Error, false},
        // A level alone covers library targets too; numbers and any case.
        {"debug", CONNECTION, Level::Debug, true},
        {"debug", "some_library::module", Level::Debug, true},
        {"debug", SERVER, Level::Trace, false},
        {"3", SERVER, Level::Info, true},
        {"3", SERVER, Level::Debug, false},
        {"INFO", SERVER, Level::Info, true},
        {"INFO", SERVER, Level::Debug, false},
        {"0", SERVER, Level::Error, false},
        {"off", SERVER, Level::Error, false},
        {"5", SERVER, Level::Trace, true},
        // A target alone: only that target, every level.
        {"velmora_server::connection=debug", CONNECTION, Level::Debug, true},
        {"velmora_server::connection=debug", SERVER, Level::Error, false},
        {"velmora_server::connection=debug", TUN_DEVICE, Level::Error, false},
        {"velmora_server", TUN_DEVICE, Level::Trace, true},
        {"velmora_server=", SERVER, Level::Trace, true},
        // The longest matching target decides.
        {"info,velmora_server::tun_device=debug", TUN_DEVICE, Level::Debug, true},
        {"info,velmora_server::tun_device=debug", CONNECTION, Level::Debug, false},
        {"info,velmora_server::tun_device=debug", SERVER, Level::Info, true},
        {"warn,velmora_server::connection=debug", CONNECTION, Level::Debug, true},
        {"warn,velmora_server::connection=debug", SERVER, Level::Info, false},
        {"warn,velmora_server::connection=debug", SERVER, Level::Warn, true},
        {"velmora_server=error,velmora_server::connection=off", CONNECTION, Level::Error, false},
        {"velmora_server=error,velmora_server::connection=off", TUN_DEVICE, Level::Error, true},
        // Of the same target, the later counts.
        {"velmora_server=debug,velmora_server=error", SERVER, Level::Warn, false},
        {"velmora_server=error,velmora_server=debug", SERVER, Level::Debug, true},
        // Prefixes are plain text and letter case counts.
        {"velmora-server=debug", SERVER, Level::Error, false},
        {"Velmora_server=debug", SERVER, Level::Error, false},
        {"velmora_serv=debug", SERVER, Level::Debug, true},
        // White space around a directive is ignored.
        {"  debug  ", SERVER, Level::Debug, true},
        // Inside a directive it is not: level " debug" is bad, so "info".
        {" velmora_server = debug", SERVER, Level::Debug, false},
        {" velmora_server = debug", SERVER, Level::Info, true},
        // One bad directive: the whole value is discarded for "info".
        {"info,velmora_server=loud", SERVER, Level::Info, true},
        {"info,velmora_server=loud", SERVER, Level::Debug, false},
        {"debug, ,", SERVER, Level::Debug, false},
        {"=debug", SERVER, Level::Info, true},
        {"debug,*=trace", SERVER, Level::Debug, false},
        {"velmora_server=6", SERVER, Level::Info, true},
        {"debug,velmora_server=debug=x", SERVER, Level::Debug, false},
        {"debug,[span", SERVER, Level::Debug, false},
        {"debug,\xff", SERVER, Level::Debug, false},
        // Span selectors parse but match no event of ours.
        {"[conn]=trace", SERVER, Level::Error, false},
        {"velmora_server[conn]=trace,error", SERVER, Level::Debug, false},
        {"velmora_server[conn]=trace,error", SERVER, Level::Error, true},
    };
    for (const auto& c : cases) {
        Filter filter = Filter::from_environment_value(c.value);
        EXPECT_EQ(filter.enabled(c.target, c.level), c.written)
            << "value=" << (c.value ? c.value : "<unset>") << " target=" << c.target
            << " level=" << static_cast<int>(c.level);
        // Any level the filter lets through must be at or below max_level in the enum's order, so
        // a check against max_level alone never rejects an event the full filter would pass.
        if (c.written) {
            EXPECT_GE(static_cast<int>(filter.max_level()), static_cast<int>(c.level)) << c.value;
        }
    }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    // An empty value gives Off and an unset one gives Info. A span selector such as [span]=trace
    // does not raise the maximum, because it matches no event.
    EXPECT_EQ(Filter::from_environment_value("").max_level(), Level::Off);
    EXPECT_EQ(Filter::from_environment_value(nullptr).max_level(), Level::Info);
    EXPECT_EQ(Filter::from_environment_value("warn,velmora_server::connection=debug").max_level(),
              Level::Debug);
    EXPECT_EQ(Filter::from_environment_value("error,[span]=trace").max_level(), Level::Error);
    // parse reports the bad directive, whereas from_environment_value falls back to "info" for the
    // same text.
    EXPECT_FALSE(Filter::parse("info,velmora_server=loud"));
}

// Colour is turned off only by a non-empty value that is valid UTF-8. The value's meaning is
// ignored, so "0" also turns it off, while "\xff" does not.
TEST(LogColour, OffOnlyForNonEmptyValidNoColor) {
    EXPECT_TRUE(colour_from_environment_value(nullptr));
    EXPECT_TRUE(colour_from_environment_value(""));
    EXPECT_TRUE(colour_from_environment_value("\xff"));
    EXPECT_FALSE(colour_from_environment_value("1"));
    EXPECT_FALSE(colour_from_environment_value("0"));
}

// Counts nanoseconds from the epoch; negative values lie before it.
system_clock::time_point at(std::int64_t nanos) { return system_clock::time_point(nanoseconds(nanos)); }

// 2024-03-05T07:08:09.123456789Z
constexpr std::int64_t SAMPLE_TIME = 1709622489'123456789;

// Layout: 27-character timestamp with microseconds, a space, the level right-aligned to five
// characters (" INFO", "ERROR"), a space, the target, ": ", then the message and a newline.
TEST(LogLine, PlainLayout) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view expected;
    };
    const Case cases[] = {
        {Level::Info, SERVER, "2024-03-05T07:08:09.123456Z  INFO velmora_server: hello\n"},
        {Level::Warn, CONNECTION, "2024-03-05T07:08:09.123456Z  WARN velmora_server::connection: hello\n"},
        {Level::Error, TUN_DEVICE, "2024-03-05T07:08:09.123456Z ERROR velmora_server::tun_device: hello\n"},
        {Level::Debug, SERVER, "2024-03-05T07:08:09.123456Z DEBUG velmora_server: hello\n"},
        {Level::Trace, SERVER, "2024-03-05T07:08:09.123456Z TRACE velmora_server: hello\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        append_line(line, at(SAMPLE_TIME), c.level, c.target, "hello", false);
        EXPECT_EQ(line, c.expected);
    }
}

// Timestamp, target and colon are dimmed with ESC[2m, and the level gets its own colour. Each part
// is followed by a reset, and the message is left uncoloured.
TEST(LogLine, ColouredLayout) {
    struct Case {
        Level level;
        std::string_view expected;
    };
    const Case cases[] = {
        {Level::Info,
         "\x1b[2m2024-03-05T07:08:09.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
         "\x1b[2mvelmora_server\x1b[0m\x1b[2m:\x1b[0m a \x1b[0m-free\n"},
        {Level::Warn,
         "\x1b[2m2024-03-05T07:08:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
         "\x1b[2mvelmora_server\x1b[0m\x1b[2m:\x1b[0m a \x1b[0m-free\n"},
        {Level::Error,
         "\x1b[2m2024-03-05T07:08:09.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
         "\x1b[2mvelmora_server\x1b[0m\x1b[2m:\x1b[0m a \x1b[0m-free\n"},
        {Level::Debug,
         "\x1b[2m2024-03-05T07:08:09.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
         "\x1b[2mvelmora_server\x1b[0m\x1b[2m:\x1b[0m a \x1b[0m-free\n"},
        {Level::Trace,
         "\x1b[2m2024-03-05T07:08:09.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m "
         "\x1b[2mvelmora_server\x1b[0m\x1b[2m:\x1b[0m a \x1b[0m-free\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        append_line(line, at(SAMPLE_TIME), c.level, SERVER, "a \x1b[0m-free", true);
        // The message's own ESC is escaped, so the only codes are the layout's.
        std::string expected(c.expected);
        // rfind with the "-free" suffix selects the message's own sequence, not the layout's
        // resets; its four bytes ESC [ 0 m become the seven characters \x1b[0m.
        expected.replace(expected.rfind("\x1b[0m-free"), 4, "\\x1b[0m");
        EXPECT_EQ(line, expected);
    }
}

// Sub-microsecond digits are dropped toward the earlier time: -1000 ns, one microsecond before the
// epoch, prints 59.999999 seconds of the previous minute rather than rounding toward zero. The
// table also covers a leap day and dates far before and after the epoch.
TEST(LogLine, Timestamps) {
    struct Case {
        std::int64_t nanos;
        std::string_view expected;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {999, "1970-01-01T00:00:00.000000Z"},  // truncated, not rounded
        {1'999'999'999, "1970-01-01T00:00:01.999999Z"},
        {-1'000, "1969-12-31T23:59:59.999999Z"},
        {951'782'400'000'000'000, "2000-02-29T00:00:00.000000Z"},
        {4'102'444'799'999'999'000, "2099-12-31T23:59:59.999999Z"},
        {-2'208'988'800'000'000'000, "1900-01-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_timestamp(out, at(c.nanos));
        EXPECT_EQ(out, c.expected) << c.nanos;
    }
}

TEST(LogLine, EscapesTerminalControls) {
    struct Case {
        std::string_view message;
        std::string_view expected;
    };
    const Case cases[] = {
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\a\b\f\x7f", "\\x07\\x08\\x0c\\x7f"},
        {"tab\tnew\nline\rcr", "tab\tnew\nline\rcr"},
        {"\x01\x1f", "\x01\x1f"},
        {"\xc2\x80 \xc2\x9b \xc2\x9f", "\\u{80} \\u{9b} \\u{9f}"},
        {"\xc2\xa0 \xc3\xa9 🚀", "\xc2\xa0 \xc3\xa9 🚀"},
        // Bytes that are not UTF-8 cannot reach a terminal raw either.
        {"a\x9b"
         "b \xff \xc2",
         "a\\x9bb \\xff \\xc2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_escaped(out, c.message);
        EXPECT_EQ(out, c.expected) << c.message;
    }
}

TEST(LogText, Utf8Validation) {
    // The empty string counts as valid, while each malformed sequence in the list is rejected.
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain 🚀 \xc3\xa9"));
    for (std::string_view bad :
         {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// The installed logger writing into a memory file that the test reads back.
class LogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // An anonymous in-memory file, so each test reads back exactly the bytes the logger wrote.
        fd_ = ::memfd_create("log", 0);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // Installs a filter that passes nothing, writing to fd 1, before fd_ is closed, so no
        // later logging reaches the closed memory file.
        replace_for_testing(LoggerSettings{Filter::from_environment_value(""), false, 1});
        ::close(fd_);
    }
    void install_filter(const char* value, bool colour = false, int fd = -1) {
        // A negative fd selects the fixture's memory file.
        replace_for_testing(LoggerSettings{Filter::from_environment_value(value), colour, fd < 0 ? fd_ : fd});
    }
    std::string written() const {
        std::string text;
        char buffer[4096];
        for (off_t offset = 0;;) {
            // pread reads from an explicit offset and ignores the file position, which the
            // logger's writes left at the end.
            ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }
    // The lines without their timestamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = written();
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            EXPECT_NE(end, std::string::npos) << "unterminated line";
            if (end == std::string::npos) break;
            std::string line = text.substr(start, end - start);
            EXPECT_GT(line.size(), 28u);
            out.push_back(line.size() > 28 ? line.substr(28) : line);
            start = end + 1;
        }
        return out;
    }
    int fd_ = -1;
};

// Counts how often a format argument is evaluated, so the test can show that suppressed events
// never evaluate theirs.
int evaluations = 0;
int counted() { return ++evaluations; }

// Under "warn,velmora_server::connection=debug", the INFO on SERVER and the DEBUG on TUN_DEVICE
// are suppressed, so counted() runs once, for the WARN line, which prints "count 1". Arguments are
// escaped like the format text: their ESC becomes \x1b and the tab stays.
TEST_F(LogWriter, WritesPassingEventsAndEvaluatesNothingElse) {
    install_filter("warn,velmora_server::connection=debug");
    evaluations = 0;
    VLOG_INFO(SERVER, "suppressed {}", counted());
    VLOG_DEBUG(TUN_DEVICE, "suppressed {}", counted());
    VLOG_DEBUG(CONNECTION, "Connection from {} closed: {}", "127.0.0.1:5000", "early eof");
    VLOG_WARN(SERVER, "count {}", counted());
    VLOG_ERROR(TUN_DEVICE, "\x1b[31m{}", "\x1b[0m\tx");
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "DEBUG velmora_server::connection: Connection from 127.0.0.1:5000 closed: early eof",
                  " WARN velmora_server: count 1",
                  "ERROR velmora_server::tun_device: \\x1b[31m\\x1b[0m\tx",
              }));
}

TEST_F(LogWriter, ReinstallingRefreshesCachedVerdicts) {
    // The same call site is judged under three filters in turn. Only the "debug" install lets it
    // write, so a verdict kept from an earlier install would show up as a missing or extra line.
    auto log_once = [] { VLOG_DEBUG(SERVER, "debug line"); };
    install_filter("info");
    log_once();
    install_filter("debug");
    log_once();
    install_filter("");
    log_once();
    EXPECT_EQ(lines(), std::vector<std::string>{"DEBUG velmora_server: debug line"});
}

// A type whose formatter logs a line of its own while it is being formatted.
struct LogsWhileFormatted {};

}  // namespace
}  // namespace velmora::log

// Logs "inner" during formatting, then formats as the text "outer-arg". The specialization has to
// live in fmt's namespace, hence the break out of velmora::log.
template <>
struct fmt::formatter<velmora::log::LogsWhileFormatted> : fmt::formatter<std::string_view> {
    auto format(const velmora::log::LogsWhileFormatted&, format_context& ctx) const {
        VLOG_INFO(velmora::log::SERVER, "inner");
        return fmt::formatter<std::string_view>::format("outer-arg", ctx);
    }
};

namespace velmora::log {
namespace {

// The inner line comes first, because the outer message is still being formatted when the inner
// one is written. Each line must still appear whole.
TEST_F(LogWriter, LoggingFromAFormatterWritesBothLinesWhole) {
    install_filter("info");
    VLOG_INFO(SERVER, "outer {} end", LogsWhileFormatted{});
    EXPECT_EQ(lines(), (std::vector<std::string>{" INFO velmora_server: inner",
                                                 " INFO velmora_server: outer outer-arg end"}));
}

// 8 threads write 500 lines each, with a 300-byte payload. The total of 4000 lines, each line
// parsing, the payload ending each line and every thread's indices in order together show no line
// was split or mixed.
TEST_F(LogWriter, LinesOfManyThreadsNeverInterleave) {
    install_filter("info");
    constexpr int THREADS = 8;
    constexpr int LINES = 500;
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) VLOG_INFO(CONNECTION, "thread {} line {} {}", t, i, payload);
        });
    }
    for (auto& thread : threads) thread.join();
    auto all = lines();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * LINES));
    std::vector<int> next(THREADS, 0);
    for (const auto& line : all) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), " INFO velmora_server::connection: thread %d line %d", &t, &i), 2)
            << line;
        ASSERT_TRUE(t >= 0 && t < THREADS);
        // next[t] holds the index expected from thread t's next line.
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        EXPECT_TRUE(line.ends_with(" " + payload));
    }
}

TEST_F(LogWriter, FailedWriteLeavesANoticeAndLoggingGoesOn) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);  // writes now fail with EPIPE
    install_filter("info", false, pipe_fds[1]);
    ::testing::internal::CaptureStderr();
    VLOG_INFO(SERVER, "lost");
    std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(notice.find("Broken pipe"), std::string::npos) << notice;
    // The failed write reports exactly one line on stderr, naming the error.
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
    ::close(pipe_fds[1]);

    // After the failure, a fresh install writes normally again.
    install_filter("info");
    VLOG_INFO(SERVER, "after");
    EXPECT_EQ(lines(), std::vector<std::string>{" INFO velmora_server: after"});
}

// install succeeds at most once per process. The first call's result is ignored because an earlier
// install may already have used up that one success; a second call must report failure.
TEST(LogInstall, OnlyOnce) {
    LoggerSettings settings{Filter::from_environment_value(""), false, 1};
    // Another test may have installed one already through replace_for_testing.
    (void)install(settings);
    EXPECT_FALSE(install(settings));
}

}  // namespace
}  // namespace velmora::log
