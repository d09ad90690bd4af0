// Start-up, the accept loop and Ctrl-C through the real binary, each run in a
// network namespace of its own (for the TUN interface and free ports).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/control_support.hpp"
#include "support/e2e_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServerProcess;

constexpr std::string_view KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Each test gets a network namespace of its own and a temporary directory named after it; SetUp
// must run before write_config or start, since both use path_ and ns_.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        ns_ = std::make_unique<test::NetNs>();
        // Naming the directory after the namespace keeps test processes running at the same time
        // from writing into each other's server.toml.
        dir_ = fs::temp_directory_path() / ("velmora-startup-" + ns_->name());
        fs::create_directories(dir_);
        path_ = (dir_ / "server.toml").string();
    }
    void TearDown() override {
        // dir_ is still empty when SetUp returned before setting it, and then nothing is removed.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void write_config(std::string_view server_table, int peers = 2) {
        std::ofstream out(path_);
        out << "[server]\n" << server_table << "\n[network]\n";
        for (int i = 0; i < peers; ++i)
            out << fmt::format(
                "[[peers]]\npeer_id = \"p{}\"\npublic_key = \"{}\"\nip_address = \"10.10.0.{}\"\n", i, KEY,
                i + 2);
    }

    std::unique_ptr<ServerProcess> start(std::vector<std::string> args, std::vector<std::string> env = {},
                                         std::vector<std::string> wrapper = {}) {
        // NO_COLOR=1 is added to every environment so that log lines are plain text when the tests
        // below compare them.
        env.push_back("NO_COLOR=1");
        // The server runs in the fixture's namespace; wrapper is handed to ServerProcess, and the
        // descriptor test uses it to run the server under prlimit.
        return std::make_unique<ServerProcess>(args, ns_.get(), env, wrapper);
    }

    // The messages of the velmora_server lines, in order.
    static std::vector<std::string> server_messages(ServerProcess& server) {
        std::vector<std::string> messages;
        // Lines without the " velmora_server: " marker are skipped, and test::log_message reduces
        // each kept line, so the lists compared in the tests hold message text only.
        for (const auto& line : server.stdout_lines())
            if (line.find(" velmora_server: ") != std::string::npos)
                messages.push_back(test::log_message(line));
        return messages;
    }

    // The server's own lines end with the two of a Ctrl-C shutdown.
    static void expect_shutdown_lines_last(ServerProcess& server) {
        auto messages = server_messages(server);
        // An ASSERT, so that indexing at size() - 2 never runs with fewer than two messages; on
        // failure it returns from this helper only.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2], "Received shutdown signal");
        EXPECT_EQ(messages.back(), "Shutting down...");
    }

    std::unique_ptr<test::NetNs> ns_;
    fs::path dir_;
    std::string path_;
};

// --validate loads and reports the configuration, then exits 0 without creating any interface.
TEST_F(Startup, ValidateLogsFiveLinesAndOpensNothing) {
    write_config("listen_addr = \"vpn.example\"\nlisten_port = 8443");
    auto server = start({"--validate", "-c", path_});
    ASSERT_EQ(server->wait_exit(), 0) << server->stderr_text();
    EXPECT_EQ(
        server_messages(*server),
        (std::vector<std::string>{"Loading configuration from " + path_, "Configuration is valid",
                                  "Server: vpn.example:8443", "Network: 10.10.0.1 (tun0)", "Peers: 2"}));
    // Exactly five stdout lines, so validation prints nothing besides the five velmora_server
    // messages.
    EXPECT_EQ(server->stdout_lines().size(), 5u);
    // Searching every link for "tun" shows that no TUN device was created in the namespace.
    EXPECT_EQ(ns_->exec_output("ip -o link show").find("tun"), std::string::npos);
}

TEST_F(Startup, LoadErrorsEndStartUpWithStatusOne) {
    // The private_key names a file that is absent, so even --validate fails at load; the second
    // run fails because the configuration file itself is missing.
    write_config("private_key = \"file://./absent.key\"");
    for (const auto& args : {std::vector<std::string>{"--validate", "-c", path_},
                             std::vector<std::string>{"-c", (dir_ / "missing.toml").string()}}) {
        auto server = start(args);
        ASSERT_EQ(server->wait_exit(), 1);
        EXPECT_TRUE(server->stderr_text().starts_with("Error: ")) << server->stderr_text();
        // A 0ms limit looks only at output already received, which after the exit above is all of
        // it.
        EXPECT_EQ(server->wait_for_line("Configuration is valid", 0ms), std::nullopt);
    }
}

TEST_F(Startup, ExampleConfigReadsNoFileAndIgnoresValidate) {
    // --example-config wins over both --validate and the missing -c path: status 0, no
    // velmora_server lines, and the printed text holds a "[server]" line.
    auto server = start({"--example-config", "--validate", "-c", (dir_ / "missing.toml").string()});
    ASSERT_EQ(server->wait_exit(), 0) << server->stderr_text();
    auto lines = server->stdout_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(server_messages(*server).empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[server]"), lines.end());
}

TEST_F(Startup, ServesAcceptsAndShutsDownOnCtrlC) {
    write_config("listen_port = 4443");
    // VELMORA_LOG=debug is needed because the close line checked below is logged at DEBUG.
    auto server = start({"-c", path_, "--control-addr", "127.0.0.1:3901"}, {"VELMORA_LOG=debug"});
    ASSERT_TRUE(server->wait_for_line("VPN Traffic listening")) << server->stderr_text();
    // The list fixes the order of start-up: configuration, TUN device, control API, then the VPN
    // listener.
    EXPECT_EQ(server_messages(*server),
              (std::vector<std::string>{"Loading configuration from " + path_,
                                        "🚀 Velmora Server starting...", "Listen: 0.0.0.0:4443",
                                        "Configured peers: 2", "✅ TUN device tun0 (10.10.0.1) created",
                                        "📟 Internal control API listening on http://127.0.0.1:3901",
                                        "✅ VPN Traffic listening on 0.0.0.0:4443"}));
    EXPECT_NE(ns_->exec_output("ip -o addr show dev tun0").find("10.10.0.1"), std::string::npos);

    auto status = test::http_request(3901, "GET", "/status", "", ns_.get());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_NE(status->body.find("\"config_path\":\"" + path_ + "\""), std::string::npos) << status->body;
    // Only the given control address answers: not the TUN address, not IPv6 loopback.
    EXPECT_EQ(test::connect_in(ns_.get(), 3901, AF_INET6), -1);
    // Runs inside the namespace, where the TUN address exists; the socket is closed either way and
    // only connect's result leaves the lambda.
    int other = ns_->run([] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(3901);
        addr.sin_addr.s_addr = htonl(0x0A0A0001);  // 10.10.0.1
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        return rc;
    });
    EXPECT_EQ(other, -1);

    // A client that connects and closes at once: its task ends with the handshake's error.
    int fd = test::connect_in(ns_.get(), 4443);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::string peer = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
    ::close(fd);
    EXPECT_TRUE(server->wait_for_line("New connection from " + peer));
    auto closed = server->wait_for_line("Connection from " + peer + " closed: ");
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->find("DEBUG velmora_server: "), std::string::npos) << *closed;

    // Once the accept loop runs, SIGINT gives a clean exit 0 ending with the two shutdown lines,
    // unlike the earlier SIGINT in the FIFO test.
    server->signal(SIGINT);
    ASSERT_EQ(server->wait_exit(), 0) << server->stderr_text();
    expect_shutdown_lines_last(*server);
}

// Ctrl-C in the middle of a flood of connections, hundreds of them still
// waiting in their handshake: the server ends at once and cleanly.
TEST_F(Startup, CtrlCEndsTheServerDuringAConnectionFlood) {
    write_config("listen_port = 4443");
    auto server = start({"-c", path_});
    ASSERT_TRUE(server->wait_for_line("✅ VPN Traffic listening on 0.0.0.0:4443")) << server->stderr_text();
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    // Four threads connect as fast as they can; each keeps its first 100 descriptors open, so up
    // to 400 connections sit silent in their handshake while new ones keep arriving.
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            std::vector<int> held;  // the first 100 stay open, silent
            while (!stop) {
                int fd = test::connect_in(ns_.get(), 4443);
                if (fd < 0) continue;  // the listener is gone: shutting down
                // Atomic because all four threads add to it.
                ++connected;
                if (held.size() < 100)
                    held.push_back(fd);
                else
                    ::close(fd);
            }
            for (int fd : held) ::close(fd);
        });
    // Waits up to 10s, polling every 5ms, for 1000 connections in all.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (connected < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(connected, 1000);
    server->signal(SIGINT);
    auto status = server->wait_exit(10s);
    // The clients stop only after the bounded wait, so connections keep arriving throughout the
    // shutdown; each thread closes its held descriptors after its loop.
    stop = true;
    for (auto& t : clients) t.join();
    // An empty status means the server was still running when the 10s ran out.
    ASSERT_TRUE(status) << "server still running after SIGINT";
    EXPECT_EQ(*status, 0) << server->stderr_text();
    expect_shutdown_lines_last(*server);
}

TEST_F(Startup, Ipv6WildcardIsResolvedAndBound) {
    write_config("listen_addr = \"::\"\nlisten_port = 4443");
    auto server = start({"-c", path_});
    // The wildcard "::" followed by ":4443" is logged as ":::4443".
    ASSERT_TRUE(server->wait_for_line("✅ VPN Traffic listening on :::4443")) << server->stderr_text();
    int fd = test::connect_in(ns_.get(), 4443, AF_INET6);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // A client over IPv6 loopback is logged in brackets, as "[::1]:" and its port.
    EXPECT_TRUE(server->wait_for_line("New connection from [::1]:"));
    server->signal(SIGINT);
    EXPECT_EQ(server->wait_exit(), 0);
}

// Each block makes one address busy or unresolvable and checks that start-up ends with status 1
// after the step that needs it.
TEST_F(Startup, BusyAddressesEndStartUpAfterTheirStep) {
    write_config("listen_port = 4443");
    {
        int control = test::listen_in(ns_.get(), 3001);
        ASSERT_GE(control, 0);
        auto server = start({"-c", path_});
        ASSERT_EQ(server->wait_exit(), 1);
        ::close(control);
        // The control API and TUN lines are both expected even though the bind failed, alongside
        // the error on stderr.
        EXPECT_TRUE(server->wait_for_line("📟 Internal control API listening on http://127.0.0.1:3001", 0ms));
        EXPECT_TRUE(server->wait_for_line("✅ TUN device tun0", 0ms));
        EXPECT_EQ(server->stderr_text(), "Error: Address already in use (os error 98)\n");
    }
    {
        // Only the VPN port is taken: the control API line appears, the VPN listening line never
        // does.
        int vpn = test::listen_in(ns_.get(), 4443);
        ASSERT_GE(vpn, 0);
        // Listening on 127.0.0.1 only, so the server's wildcard bind conflicts with it.
        auto server = start({"-c", path_});
        ASSERT_EQ(server->wait_exit(), 1);
        ::close(vpn);
        EXPECT_TRUE(server->wait_for_line("📟 Internal control API", 0ms));
        EXPECT_EQ(server->wait_for_line("VPN Traffic listening", 0ms), std::nullopt);
        EXPECT_EQ(server->stderr_text(), "Error: Address already in use (os error 98)\n");
    }
    {
        // write_config rewrites the whole file, so listen_port is dropped here; names under
        // .invalid never resolve, so start-up fails at the address lookup.
        write_config("listen_addr = \"no-such-host.invalid\"");
        auto server = start({"-c", path_});
        ASSERT_EQ(server->wait_exit(), 1);
        EXPECT_TRUE(server->stderr_text().starts_with("Error: failed to lookup address information: "))
            << server->stderr_text();
    }
}

// The first handshakes of the process, all at once on workers of their own:
// their key derivations are the process's first concurrent ones, which must
// share nothing unsynchronised (under the thread sanitizer a race there is
// reported and fails the server).
TEST_F(Startup, FirstHandshakesAtOnceOnSeveralWorkers) {
    // Eight peers and eight worker threads, one worker per connection.
    constexpr int count = 8;
    std::vector<test::TestIdentity> ids;
    std::vector<test::E2ePeer> peers;
    for (int i = 0; i < count; ++i) {
        ids.push_back(test::TestIdentity::generate(fmt::format("p{}", i)));
        peers.push_back(
            {ids.back().peer_id, ids.back().public_key_hex(), fmt::format("10.77.0.{}", i + 2), true});
    }
    // Replaces the file with an e2e_config for port 4443 rather than using write_config.
    std::ofstream(path_) << test::e2e_config(4443, peers);
    auto server = start({"-c", path_}, {fmt::format("VELMORA_WORKER_THREADS={}", count)});
    ASSERT_TRUE(server->wait_for_line("VPN Traffic listening")) << server->stderr_text();

    // Every connection is accepted and waiting before the first flights go
    // out back to back.
    std::vector<test::TestClient> clients;
    for (int i = 0; i < count; ++i) {
        // Connected from inside the namespace, each with a 10s limit.
        auto client = ns_->run([] { return test::TestClient::connect("127.0.0.1", 4443, 10s); });
        ASSERT_TRUE(client) << client.error().message();
        clients.push_back(std::move(*client));
    }
    for (auto& client : clients) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        // Waiting for each client's own "New connection" line makes sure all eight are accepted
        // before any ClientHello is sent.
        ASSERT_TRUE(
            server->wait_for_line(fmt::format("New connection from 127.0.0.1:{}", ntohs(local.sin_port))));
    }
    // Every ClientHello is built before any is sent, so no key generation sits between the sends
    // below and they go out back to back.
    std::vector<test::Ephemeral> ephemerals;
    std::vector<Bytes> flights;
    for (int i = 0; i < count; ++i) {
        ephemerals.push_back(test::Ephemeral::generate());
        flights.push_back(test::wire_frame(
            PacketType::ClientHello,
            test::client_hello_payload(ids[i], ephemerals[i].public_key, test::unix_now()), false));
    }
    for (int i = 0; i < count; ++i) ASSERT_TRUE(clients[i].send_raw(flights[i]));
    for (int i = 0; i < count; ++i) {
        // Each handshake is finished with the ephemeral that built its hello; on failure the
        // server's stderr is printed.
        auto response = clients[i].finish_handshake(ephemerals[i]);
        EXPECT_TRUE(response) << response.error().message() << "\n" << server->stderr_text();
    }
    server->signal(SIGINT);
    EXPECT_EQ(server->wait_exit(), 0) << server->stderr_text();
}

// Every worker's event loop takes descriptors of its own: without enough of
// them the runtime is not built, before the command line is even looked at.
TEST_F(Startup, RuntimeWithoutDescriptorsEndsWithStatus101) {
#ifdef VELMORA_UNDER_ASAN
    // The sanitizer runtime's checks need descriptors too: without any left
    // they report false errors (an exception's type cannot be checked).
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    // 64 workers under a limit of 40 descriptors: the runtime fails before --version is handled,
    // with status 101, that stderr text and nothing on stdout.
    auto server = start({"--version"}, {"VELMORA_WORKER_THREADS=64"}, {"/usr/bin/prlimit", "--nofile=40:40"});
    EXPECT_EQ(server->wait_exit(), 101);
    EXPECT_EQ(server->stderr_text(),
              "Failed building the Runtime: event loop: Too many open files (os error 24)\n");
    EXPECT_TRUE(server->stdout_lines().empty());
}

TEST_F(Startup, CtrlCBeforeTheAcceptLoopHasItsDefaultEffect) {
    // Reading a FIFO blocks start-up at the configuration load.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    auto server = start({"-c", path_});
    ASSERT_TRUE(server->wait_for_line("Loading configuration from"));
    server->signal(SIGINT);
    // SIGINT arriving then has its default effect and ends the process: 128 + 2 = 130, with no
    // "Shutting down..." line.
    EXPECT_EQ(server->wait_exit(), 128 + SIGINT);
    EXPECT_EQ(server->wait_for_line("Shutting down...", 0ms), std::nullopt);
}

}  // namespace
}  // namespace velmora
