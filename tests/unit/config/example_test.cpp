// The example configuration: its exact text, reading it back, and printing
// to a standard output that cannot be written.
#include "config/example.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "config/load.hpp"

namespace velmora {
namespace {

// The exact bytes print_example_config must write to standard output. The text ends with the blank
// line that follows the last peer table, so any extra or missing trailing newline fails the
// comparison.
constexpr std::string_view expected_output =
    "[server]\n"
    "listen_addr = \"0.0.0.0\"\n"
    "listen_port = 443\n"
    "keepalive_interval = 30\n"
    "private_key = \"file:///etc/velmora/server.key\"\n"
    "public_addr = \"1.2.3.4\"\n"
    "fallbacks = []\n"
    "\n"
    "[network]\n"
    "tun_name = \"tun0\"\n"
    "server_ip = \"10.10.0.1\"\n"
    "netmask = \"255.255.255.0\"\n"
    "mtu = 1500\n"
    "dns = [\"1.1.1.1\"]\n"
    "\n"
    "[stealth]\n"
    "enabled = true\n"
    "camouflage = \"127.0.0.1:4443\"\n"
    "\n"
    "[[stealth.map]]\n"
    "listen = 443\n"
    "target = \"127.0.0.1:8443\"\n"
    "\n"
    "[[stealth.map]]\n"
    "listen = 993\n"
    "target = \"127.0.0.1:143\"\n"
    "\n"
    "[[peers]]\n"
    "peer_id = \"alice-laptop\"\n"
    "tenant = \"alice\"\n"
    "public_key = \"hex_encoded_public_key...\"\n"
    "ip_address = \"10.10.0.10\"\n"
    "enabled = true\n"
    "allowed_routes = [\"0.0.0.0/0\"]\n"
    "\n";

// Runs `body` with standard output redirected to `fd`.
template <class F>
auto with_stdout(int fd, F body) {
    // Flushing first keeps text still held in stdio's buffer from reaching the redirected
    // descriptor instead of the real standard output.
    std::fflush(stdout);
    // The original standard output is kept in a duplicate so it can be put back once body returns.
    // The result is returned only after the descriptor is restored and the duplicate is closed.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    auto result = body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return result;
}

// Printing runs to completion before anything is read, on the same thread, so the whole example
// text has to fit in the pipe's buffer.
TEST(ExampleConfig, PrintsTheExactText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Once with_stdout restores standard output, fds[1] is the pipe's only write end left open.
    // Closing it lets the read loop below reach end of file after the text is drained.
    Status printed = with_stdout(fds[1], [] { return print_example_config(); });
    ::close(fds[1]);
    ASSERT_TRUE(printed) << printed.error().message();

    std::string output;
    char buffer[4096];
    // The loop stops when read returns 0 at end of file, or -1. Each short read appends only the n
    // bytes it received.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(output, expected_output);
}

// This compares the parsed writer output with the built Config rather than with text, so the
// writer and the parser must agree on every field.
TEST(ExampleConfig, ReadsBackIntoTheExampleConfig) {
    Config example = build_example_config();
    auto parsed = parse_config(write_config_toml(example));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, example);
    // The example sets neither identity_key nor public_port, so both stay empty after the round
    // trip.
    EXPECT_FALSE(parsed->server.identity_key);
    EXPECT_FALSE(parsed->server.public_port);
}

// This fills fields the example leaves empty or at defaults, then checks that the parser restores
// what the writer wrote. The identity key holds a quote, a backslash, control characters and
// non-ASCII text. There is also a public port, IPv6 fallbacks, empty dns, default stealth
// settings, and a second peer with no tenant that is disabled.
TEST(ExampleConfig, WriterOutputReadsBackForOtherConfigs) {
    Config config = build_example_config();
    config.server.identity_key = "quote \" backslash \\ newline \n tab \t bell \x07 é";
    config.server.public_port = 8443;
    config.server.fallbacks = {*IpAddress::parse("2001:db8::1"), *IpAddress::parse("::ffff:1.2.3.4")};
    config.network.dns = {};
    config.stealth = {};
    PeerConfig second = config.peers[0];
    second.tenant.reset();
    second.enabled = false;
    second.allowed_routes = {"10.0.0.0/8", "::/0", "192.168.0.0/16"};
    config.peers.push_back(second);

    std::string text = write_config_toml(config);
    // A non-empty fallbacks array is written one element per line, indented four spaces, each
    // element followed by a comma. This differs from the one-line `fallbacks = []` in the example
    // text.
    EXPECT_NE(text.find("fallbacks = [\n    \"2001:db8::1\",\n    \"::ffff:1.2.3.4\",\n]\n"),
              std::string::npos)
        << text;
    auto parsed = parse_config(text);
    ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
    EXPECT_EQ(*parsed, config);
}

TEST(ExampleConfig, FailsWhenStandardOutputIsClosed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // With the read end closed, a write would raise SIGPIPE and end the test process. Ignoring the
    // signal makes the write fail with EPIPE instead, so print_example_config returns an error.
    // The previous handler is restored right after.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    Status printed = with_stdout(fds[1], [] { return print_example_config(); });
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message(), "failed printing to stdout: Broken pipe (os error 32)");
}

TEST(ExampleConfig, LoadingItNeedsTheReferencedKeyFile) {
    // If the key file named in the example exists on this machine, the load could succeed, so the
    // test cannot check the failure.
    if (std::filesystem::exists("/etc/velmora/server.key"))
        GTEST_SKIP() << "the example's key file exists here";
    char pattern[] = "/tmp/velmora-example-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then names the new directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/server.toml";
    std::ofstream(path) << write_config_toml(build_example_config());
    auto loaded = load_config_file(path);
    // The directory is removed before the assertions so that a failing ASSERT does not leave it
    // behind.
    std::filesystem::remove_all(pattern);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "Failed to read key file /etc/velmora/server.key: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora
