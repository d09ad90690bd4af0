// The pieces behind the command line and the process exit: Args as parsed,
// the exit report's layout, the worker count's sources.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/cli.hpp"
#include "main/run_server.hpp"
#include "runtime/runtime.hpp"

namespace velmora {
namespace {

// The lambda puts a program path in front as argv[0], so each vector lists only the options under
// test.
TEST(CliParse, FillsArgs) {
    auto parse = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/sbin/velmora-server");
        return parse_command_line(arguments);
    };
    // With no options, every field takes its default; the control address is checked through its
    // formatted text.
    auto defaults = parse({});
    ASSERT_TRUE(defaults.args);
    EXPECT_EQ(defaults.args->config, "server.toml");
    EXPECT_FALSE(defaults.args->example_config);
    EXPECT_FALSE(defaults.args->validate);
    EXPECT_FALSE(defaults.args->stealth);
    EXPECT_EQ(format_socket_address(defaults.args->control_ip, defaults.args->control_port),
              "127.0.0.1:3001");

    // The empty string after --stealth is taken as its value, so stealth is present but empty
    // rather than absent.
    auto given = parse({"-c", "/etc/v.toml", "--example-config", "--validate", "--stealth", "",
                        "--control-addr", "[::1]:3001"});
    ASSERT_TRUE(given.args) << given.err;
    EXPECT_EQ(given.args->config, "/etc/v.toml");
    EXPECT_TRUE(given.args->example_config);
    EXPECT_TRUE(given.args->validate);
    ASSERT_TRUE(given.args->stealth);
    EXPECT_EQ(*given.args->stealth, "");
    EXPECT_EQ(given.args->control_ip, *IpAddress::parse("::1"));
    EXPECT_EQ(given.args->control_port, 3001);

    // A value that looks like an option is still a value when joined to it.
    auto joined = parse({"--stealth=-x", "-c-y"});
    ASSERT_TRUE(joined.args) << joined.err;
    EXPECT_EQ(*joined.args->stealth, "-x");
    EXPECT_EQ(joined.args->config, "-y");
}

// An unknown option gives status 2 and a usage line naming the last path component of argv[0]; the
// second path is expected to fall back to the fixed name velmora-server instead.
TEST(CliParse, UsageLineNamesTheProgramAsStarted) {
    auto renamed = parse_command_line({"./bin/vs", "--bogus"});
    EXPECT_EQ(renamed.status, 2);
    EXPECT_NE(renamed.err.find("Usage: vs [OPTIONS]"), std::string::npos) << renamed.err;
    auto unnamed = parse_command_line({"/tmp/\xff", "--bogus"});
    EXPECT_NE(unnamed.err.find("Usage: velmora-server [OPTIONS]"), std::string::npos) << unnamed.err;
}

// A single cause is printed unnumbered under four spaces; with two or more, each is numbered from
// 0 and its later lines line up after the number, here 4 + 3 = 7 spaces.
TEST(ExitReport, CauseLayout) {
    EXPECT_EQ(format_error_report(Error("top")), "Error: top\n");
    EXPECT_EQ(format_error_report(Error("top", Error("root\nsecond line"))),
              "Error: top\n\nCaused by:\n    root\n    second line\n");
    Error chain("Failed to load configuration",
                Error("reading server.toml", Error("No such file\nor directory")));
    EXPECT_EQ(format_error_report(chain),
              "Error: Failed to load configuration\n\nCaused by:\n"
              "    0: reading server.toml\n"
              "    1: No such file\n"
              "       or directory\n");
}

TEST(WorkerCount, Setting) {
    EXPECT_EQ(parse_worker_threads("1").value(), 1u);
    EXPECT_EQ(parse_worker_threads("12").value(), 12u);
    // Only plain decimal digits above zero pass: signs, spaces, words and 18446744073709551616,
    // one past the largest 64-bit value, are refused, each with a message naming the variable.
    for (std::string_view bad : {"", "0", "-3", "+3", " 3", "3 ", "three", "18446744073709551616"}) {
        auto parsed = parse_worker_threads(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_NE(parsed.error().message().find("VELMORA_WORKER_THREADS"), std::string::npos);
    }
}

TEST(WorkerCount, CgroupQuota) {
    struct Case {
        std::string_view cpu_max;
        std::optional<std::size_t> limit;
    };
    // The limit is quota over period, rounded down but never below one: 250000 / 100000 = 2.5
    // gives 2, and 50000 / 100000 = 0.5 gives 1; "max", unparsable text and a zero period give no
    // limit.
    const Case cases[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},    {"250000 100000", 2},
        {"50000 100000\n", 1},          {"garbage", std::nullopt}, {"100000 0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_limit_from_cpu_max(c.cpu_max), c.limit) << c.cpu_max;
    EXPECT_GE(available_cpus(), 1u);
}

TEST(RuntimeTest, RunsTheMainBodyAndDestroysPendingTasksAtShutdown) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    auto flag = std::make_shared<int>(0);
    std::weak_ptr<int> watch = flag;
    auto body = [](std::shared_ptr<int> held) -> boost::asio::awaitable<int> {
        auto executor = co_await boost::asio::this_coro::executor;
        // A task that never ends on its own: it holds `held` until destroyed.
        auto forever = [](std::shared_ptr<int> keep) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
            (void)keep;
        };
        boost::asio::co_spawn(executor, forever(held), boost::asio::detached);
        co_return 7;
    };
    // block_on returns the body's 7 as soon as the body ends, while the detached task still waits
    // on its one-hour timer and keeps its copy of the pointer alive.
    EXPECT_EQ((*runtime)->block_on(body(std::move(flag))), 7);
    EXPECT_FALSE(watch.expired());
    (*runtime)->shutdown();
    // The shutdown above destroys the still-pending task's frame, releasing its copy, so the weak
    // pointer has expired.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora
