// The control API of the real binary with live VPN sessions: /sync ending
// the session of a disabled peer, /reload admitting a new peer, Ctrl-C with
// sessions up, and /sync saving with reduced rights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/e2e_server.hpp"
#include "support/fault_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::CONTROL_PORT;
using test::TestClient;
using test::TestIdentity;

// Runs the real server binary, each test starting a fresh E2eServer on VPN_PORT and driving its
// HTTP control API while VPN sessions are open. A test writes a TOML configuration with
// config_text, starts the server with start() (optionally under a wrapper command such as setpriv
// or prlimit), and opens sessions with session(). It then POSTs /sync or /reload or sends a
// signal. Each test checks the HTTP answer, the file on disk, the server's log lines, what /peers
// and /status report, and what the open sessions see. start() must come before session(),
// control() or peers(), since all of them talk to the running process.
constexpr std::uint16_t VPN_PORT = 4443;

// One [[peers]] entry for config_text; id is borrowed, so the identity must outlive the call, and
// enabled defaults to true so only disabling cases give a third field.
struct Peer {
    const TestIdentity* id;
    std::string address;
    bool enabled = true;
};

std::string config_text(const std::vector<Peer>& peers) {
    std::string text =
        fmt::format("[server]\nlisten_addr = \"127.0.0.1\"\nlisten_port = {}\n\n[network]\n", VPN_PORT);
    for (const auto& p : peers)
        text += fmt::format(
            "\n[[peers]]\npeer_id = \"{}\"\npublic_key = \"{}\"\nip_address = \"{}\"\nenabled = {}\n",
            p.id->peer_id, p.id->public_key_hex(), p.address, p.enabled);
    return text;
}

class ControlApi : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        dir_ = server_->dir().path();
        path_ = server_->config_path();
    }

    void write_file(const std::string& text) { server_->dir().write("server.toml", text); }
    std::string read_file() { return server_->dir().read("server.toml"); }

    // wrapper, when not empty, is a command line placed in front of the server binary, so the
    // server runs under it with the limits it sets.
    void start(const std::string& config, const std::vector<std::string>& wrapper = {}) {
        ASSERT_TRUE(server_->start(config, {.wrapper = wrapper}));
    }

    // A client that has completed the asymmetric handshake and whose session is registered.
    std::optional<TestClient> session(const TestIdentity& id, const std::string& address) {
        // Returns nullopt if no connection is made within 5 seconds or the handshake fails. It
        // waits for the server's route line so that a later /status or /peers already counts this
        // session.
        auto client = server_->try_connect(5s);
        if (!client) return std::nullopt;
        auto hello = client->handshake_asymmetric(id);
        EXPECT_TRUE(hello) << hello.error().message();
        if (!hello) return std::nullopt;
        EXPECT_TRUE(server_->process().wait_for_line("Registered route for " + address));
        return std::move(*client);
    }

    // Gives an empty json on a failed request, so the comparison fails instead of the parse
    // throwing.
    json peers() {
        auto answer = server_->control("GET", "/peers");
        EXPECT_TRUE(answer);
        return answer ? json::parse(answer->body) : json();
    }

    std::unique_ptr<test::E2eServer> server_;
    fs::path dir_;
    std::string path_;
};

TEST_F(ControlApi, SyncEndsDisabledPeersSessionAndCtrlCEndsTheRest) {
    auto alice = TestIdentity::generate("alice");
    auto bob = TestIdentity::generate("bob");
    start(config_text({{&alice, "10.10.0.2"}, {&bob, "10.10.0.3"}}));
    auto a = session(alice, "10.10.0.2");
    auto b = session(bob, "10.10.0.3");
    ASSERT_TRUE(a && b);

    auto status = server_->control("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body)["connected_peers"], 2);
    EXPECT_EQ(peers(),
              json::parse(R"([{"connected":true,"enabled":true,"ip_address":"10.10.0.2","peer_id":"alice"},
                                      {"connected":true,"enabled":true,"ip_address":"10.10.0.3","peer_id":"bob"}])"));

    // Alice is disabled and Bob is unchanged. The same text is later compared with the file that
    // /sync wrote.
    std::string body = config_text({{&alice, "10.10.0.2", false}, {&bob, "10.10.0.3"}});
    auto synced = server_->control("POST", "/sync", body);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->status, 200);
    EXPECT_EQ(synced->body, "Synced");
    EXPECT_EQ(read_file(), body);
    EXPECT_TRUE(server_->process().wait_for_line("Syncing configuration from remote control..."));
    EXPECT_TRUE(server_->process().wait_for_line("✅ Configuration synced and reloaded. Peers: 2"));
    EXPECT_TRUE(server_->process().wait_for_line("Disconnecting peer at 10.10.0.2 (disabled or removed)"));
    // A zero timeout looks only at lines already logged, after Alice's disconnect line was seen:
    // Bob must not have been disconnected.
    EXPECT_EQ(server_->process().wait_for_line("Disconnecting peer at 10.10.0.3", 0ms), std::nullopt);

    // Alice's sending direction is closed with nothing after it; Bob goes on.
    auto rest = a->recv_until_eof();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE(rest->empty());
    ASSERT_TRUE(b->send_ping());
    EXPECT_TRUE(b->recv_pong());
    EXPECT_EQ(peers(),
              json::parse(R"([{"connected":false,"enabled":false,"ip_address":"10.10.0.2","peer_id":"alice"},
                                      {"connected":true,"enabled":true,"ip_address":"10.10.0.3","peer_id":"bob"}])"));

    // Her next handshake runs against the new list.
    auto again = server_->try_connect(5s);
    ASSERT_TRUE(again);
    auto refused = again->handshake_asymmetric(alice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Rejected: account_disabled");

    server_->process().signal(SIGINT);
    EXPECT_EQ(server_->process().wait_exit(), 0) << server_->process().stderr_text();
    // The process has exited, so all of its output is in and a zero wait is enough.
    EXPECT_TRUE(server_->process().wait_for_line("Received shutdown signal", 0ms));
    EXPECT_TRUE(server_->process().wait_for_line("Shutting down...", 0ms));
    // Bob's connection just closes: no frame comes before the end.
    auto last = b->recv_until_eof();
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_TRUE(last->empty());
}

TEST_F(ControlApi, ReloadAdmitsANewPeerAndKeepsRemovedPeersSession) {
    auto alice = TestIdentity::generate("alice");
    auto carol = TestIdentity::generate("carol");
    start(config_text({{&alice, "10.10.0.2"}}));
    auto a = session(alice, "10.10.0.2");
    ASSERT_TRUE(a);

    auto refused = server_->try_connect(5s);
    ASSERT_TRUE(refused);
    // Carol is not configured yet, so her handshake is refused before the reload.
    EXPECT_FALSE(refused->handshake_asymmetric(carol));

    // The new file lists only Carol, which removes Alice from the configuration.
    write_file(config_text({{&carol, "10.10.0.4"}}));
    auto reloaded = server_->control("POST", "/reload");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, 200);
    EXPECT_EQ(reloaded->body, "Reloaded");
    EXPECT_TRUE(server_->process().wait_for_line("✅ Configuration reloaded successfully. Peers: 1"));

    auto c = session(carol, "10.10.0.4");
    ASSERT_TRUE(c);
    // Alice is no longer configured, yet a reload ends no session.
    ASSERT_TRUE(a->send_ping());
    EXPECT_TRUE(a->recv_pong());
    auto status = server_->control("GET", "/status");
    ASSERT_TRUE(status);
    // Two peers: the removed Alice is still connected, together with Carol.
    EXPECT_EQ(json::parse(status->body)["connected_peers"], 2);

    // Truncated TOML, so the reload must fail with status 500 and an error log line.
    write_file("[server\n");
    auto failed = server_->control("POST", "/reload");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_TRUE(failed->body.starts_with("Reload failed: ")) << failed->body;
    auto line = server_->process().wait_for_line("Failed to reload configuration: ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("ERROR velmora_server: "), std::string::npos);
}

TEST_F(ControlApi, SyncWithReducedRightsWritesTheFileInPlaceInALockedDirectory) {
    auto alice = TestIdentity::generate("alice");
    const std::string original = config_text({{&alice, "10.10.0.2"}});
    // Root without the rights to write any directory or chown any file, as a
    // service confined to its own configuration file runs.
    const std::string dropped = "-dac_override,-dac_read_search,-fowner,-chown,-fsetid";
    start(original, {"/usr/bin/setpriv", "--inh-caps=" + dropped, "--bounding-set=" + dropped});
    // A read-only directory leaves no room for a temporary file or a rename, so a save must write
    // the existing file.
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    struct stat before{};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);

    const std::string body = config_text({{&alice, "10.10.0.2", false}});
    auto synced = server_->control("POST", "/sync", body);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->status, 200) << synced->body;
    EXPECT_EQ(synced->body, "Synced");
    EXPECT_EQ(read_file(), body);
    struct stat after{};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The same inode proves the file was rewritten in place, not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Exactly one entry, so no temporary or backup file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_EQ(
        peers(),
        json::parse(R"([{"connected":false,"enabled":false,"ip_address":"10.10.0.2","peer_id":"alice"}])"));

    // A file that it may not write either: refused, as a plain save would be.
    ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
    synced = server_->control("POST", "/sync", original);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->status, 500);
    EXPECT_EQ(synced->body, "Save failed: Permission denied (os error 13)");
    EXPECT_EQ(read_file(), body);
    ::chmod(dir_.c_str(), 0755);
}

TEST_F(ControlApi, IdleControlConnectionsLeaveDescriptorsForTheTunnel) {
#if defined(VELMORA_UNDER_ASAN) || defined(VELMORA_UNDER_TSAN)
    GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
    // Soft and hard descriptor limit for the server, applied through prlimit.
    constexpr int LIMIT = 128;
    auto alice = TestIdentity::generate("alice");
    start(config_text({{&alice, "10.10.0.2"}}),
          {"/usr/bin/prlimit", fmt::format("--nofile={}:{}", LIMIT, LIMIT)});
    // Twice as many idle control clients as the server has descriptors.
    std::vector<int> idle = server_->ns().run([] {
        std::vector<int> fds;
        // 2 * LIMIT = 256 control connections, twice the server's descriptor limit, all left idle
        // in the namespace.
        for (int i = 0; i < 2 * LIMIT; ++i)
            if (int fd = test::connect_in(nullptr, CONTROL_PORT); fd >= 0) fds.push_back(fd);
        return fds;
    });
    // Every one of the 256 connections must succeed from the client side.
    ASSERT_EQ(idle.size(), 2u * LIMIT);

    auto a = session(alice, "10.10.0.2");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->send_ping());
    EXPECT_TRUE(a->recv_pong());
    // The server holds fewer than 64 descriptors while 256 control clients are connected, so the
    // idle clients do not use up its limit.
    EXPECT_LT(test::open_descriptors(server_->process().pid()), LIMIT / 2);
    EXPECT_EQ(server_->process().wait_for_line("Accept error", 0ms), std::nullopt);

    // Closing all idle clients must leave the tunnel session counted in /status.
    for (int fd : idle) ::close(fd);
    auto status = server_->control("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body)["connected_peers"], 1);
}

}  // namespace
}  // namespace velmora
