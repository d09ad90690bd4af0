// The control API handlers on a real AppState, without HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "control/control.hpp"
#include "runtime/queue.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// All peers share this one key, so peers in these tests differ only in id, address and enabled
// flag.
constexpr std::string_view KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The id is spliced into a TOML basic string unescaped, so any escapes in it are read by the TOML
// parser.
std::string peer_toml(std::string_view id, std::string_view ip, bool enabled = true) {
    return fmt::format(
        "[[peers]]\npeer_id = \"{}\"\npublic_key = \"{}\"\nip_address = \"{}\"\nenabled = {}\n", id, KEY, ip,
        enabled ? "true" : "false");
}

// server_extra lands inside the [server] table; peers follow [network] as [[peers]] entries.
std::string config_toml(std::string_view server_extra, std::string_view peers) {
    return fmt::format("[server]\n{}\n[network]\n{}", server_extra, peers);
}

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// A finished run() leaves the io_context stopped, so restart() is needed before each later run;
// future.get() rethrows anything the task threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent test processes and tests from sharing a
        // directory.
        dir_ = fs::temp_directory_path() / ("velmora-handlers-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "server.toml").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A state whose running Config and file both hold `text`.
    SharedAppState make_state(const std::string& text, std::chrono::steady_clock::time_point start =
                                                           std::chrono::steady_clock::now()) {
        // The file is written before parsing so the file-reading handlers and the running Config
        // start from the same text.
        write_file(text);
        auto parsed = parse_config(text);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
        return std::make_shared<AppState>(
            path_, start, std::make_shared<ConfigLock>(make_config_snapshot(std::move(*parsed))),
            std::make_shared<SessionMap>());
    }

    // Registers a session of `peer_id`; the returned receiver shows whether it was ended.
    PacketQueueReceiver add_session(AppState& state, std::string_view address, std::string peer_id = "") {
        // Each call takes the next session id, so entries at the same address stay
        // distinguishable; the receiver reports closed-and-empty once the map's sender is dropped
        // by a handler ending the session.
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        state.sessions->insert_or_replace(
            ip(address), SessionEntry{next_session_++, std::move(tx), nullptr, std::move(peer_id)});
        return std::move(rx);
    }

    std::vector<IpAddress> session_keys(AppState& state) {
        std::vector<IpAddress> keys = state.sessions->addresses();
        // Sorted so comparisons do not depend on the order addresses() returns.
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // Reads under the lock's read side and returns a copy, so later changes to the state do not
    // alter the returned Config.
    Config running(asio::io_context& io, AppState& state) {
        auto lock = state.shared_config;
        return run(io, [](SharedConfig l) -> asio::awaitable<Config> {
            co_return (*co_await l->read())->config();
        }(lock));
    }

    void write_file(std::string_view text) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read_file() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    asio::io_context io_;
    fs::path dir_;
    std::string path_;
    std::uint64_t next_session_ = 0;
};

TEST_F(Handlers, StatusReportsSessionsEndpointAndUptime) {
    // A start 5.5 s in the past reports uptime_seconds 5, the fraction cut off; keys come out in
    // alphabetical order.
    auto state =
        make_state(config_toml("", ""), std::chrono::steady_clock::now() - std::chrono::milliseconds(5500));
    auto answer = run(io_, status_handler(state));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body,
              fmt::format("{{\"config_path\":\"{}\",\"connected_ips\":[],\"connected_peers\":0,"
                          "\"public_endpoint\":\"0.0.0.0:443\",\"status\":\"online\",\"uptime_seconds\":5}}",
                          path_));

    auto rx1 = add_session(*state, "fd00::2");
    // The IPv4-mapped address is reported in its IPv6 text, not folded to 10.0.0.2.
    auto rx2 = add_session(*state, "::ffff:10.0.0.2");
    answer = run(io_, status_handler(state));
    auto doc = nlohmann::json::parse(answer.body);
    auto ips = doc["connected_ips"].get<std::vector<std::string>>();
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"::ffff:10.0.0.2", "fd00::2"}));
    EXPECT_EQ(doc["connected_peers"], 2);
}

TEST_F(Handlers, StatusUptimeIsZeroBeforeTheStartInstant) {
    // A start instant an hour ahead would give negative uptime; the handler reports 0 instead.
    auto state = make_state(config_toml("", ""), std::chrono::steady_clock::now() + std::chrono::hours(1));
    auto doc = nlohmann::json::parse(run(io_, status_handler(state)).body);
    EXPECT_EQ(doc["uptime_seconds"], 0);
}

TEST_F(Handlers, StatusPublicEndpoint) {
    // public_port wins over listen_port, listen_port over the default 443, an IPv6 public_addr is
    // joined to the port without brackets, and an empty public_addr leaves only ":443".
    struct Case {
        std::string server;
        std::string endpoint;
    } cases[] = {
        {"", "0.0.0.0:443"},
        {"public_port = 8443", "0.0.0.0:8443"},
        {"listen_port = 9000", "0.0.0.0:9000"},
        {"public_addr = \"vpn.example.com\"", "vpn.example.com:443"},
        {"public_addr = \"2001:db8::1\"\nlisten_port = 1", "2001:db8::1:1"},
        {"public_addr = \"\"", ":443"},
        {"public_addr = \"1.2.3.4\"\npublic_port = 8443\nlisten_port = 1", "1.2.3.4:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto state = make_state(config_toml(c.server, ""));
        auto doc = nlohmann::json::parse(run(io_, status_handler(state)).body);
        EXPECT_EQ(doc["public_endpoint"], c.endpoint);
    }
}

TEST_F(Handlers, PeersListsConfiguredPeersInOrderWithConnectionState) {
    // Peers are listed in configuration order; connected follows the address, so the disabled twin
    // sharing amy's address shows connected too; the TOML escapes in amy's id become a tab and
    // quotes that the JSON escapes again.
    auto state = make_state(
        config_toml("", peer_toml("zed", "10.10.0.3") + peer_toml(R"(amy\t\"q\")", "10.10.0.2") +
                            peer_toml("twin", "10.10.0.2", false) + peer_toml("mapped", "::ffff:10.10.0.3")));
    auto rx = add_session(*state, "10.10.0.2");
    auto stranger = add_session(*state, "10.10.0.99");  // no peer: not listed
    auto answer = run(io_, peers_handler(state));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(
        answer.body,
        "[{\"connected\":false,\"enabled\":true,\"ip_address\":\"10.10.0.3\",\"peer_id\":\"zed\"},"
        "{\"connected\":true,\"enabled\":true,\"ip_address\":\"10.10.0.2\",\"peer_id\":\"amy\\t\\\"q\\\"\"},"
        "{\"connected\":true,\"enabled\":false,\"ip_address\":\"10.10.0.2\",\"peer_id\":\"twin\"},"
        "{\"connected\":false,\"enabled\":true,\"ip_address\":\"::ffff:10.10.0.3\",\"peer_id\":\"mapped\"}]");

    auto empty = make_state(config_toml("", ""));
    EXPECT_EQ(run(io_, peers_handler(empty)).body, "[]");
}

TEST_F(Handlers, ConfigReturnsTheFileOrTheReadError) {
    auto state = make_state(config_toml("", ""));
    // The config handler returns the file as it is on disk, not the loaded Config.
    std::string edited = "# edited on disk, not loaded\n" + config_toml("listen_port = 1", "");
    write_file(edited);
    auto answer = run(io_, config_handler(state));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, edited);

    // A byte that is not valid UTF-8 makes the read fail with a 500 rather than returning garbled
    // text.
    write_file("bad \xFF byte");
    answer = run(io_, config_handler(state));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "Failed to read config: stream did not contain valid UTF-8");

    fs::remove(path_);
    answer = run(io_, config_handler(state));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Failed to read config: No such file or directory (os error 2)");
}

TEST_F(Handlers, ReloadReplacesTheRunningConfigOnlyOnSuccess) {
    auto state = make_state(config_toml("", peer_toml("a", "10.10.0.2")));
    auto rx = add_session(*state, "10.10.0.2");
    Config before = running(io_, *state);

    // An unterminated table header makes parsing fail, and the running Config must stay as it was.
    write_file("[server\n");
    auto answer = run(io_, reload_handler(state));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(answer.body.starts_with("Reload failed: ")) << answer.body;
    EXPECT_EQ(running(io_, *state), before);

    // Removing the peer by reload leaves its session alone.
    std::string next = config_toml("listen_port = 8443", "");
    write_file(next);
    answer = run(io_, reload_handler(state));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "Reloaded");
    EXPECT_EQ(running(io_, *state), *parse_config(next));
    EXPECT_EQ(session_keys(*state), std::vector<IpAddress>{ip("10.10.0.2")});
}

TEST_F(Handlers, SyncRefusesInvalidTomlAndTouchesNothing) {
    std::string original = config_toml("", peer_toml("a", "10.10.0.2"));
    auto state = make_state(original);
    auto rx = add_session(*state, "10.10.0.2");
    // An empty body, a wrong value type and a body without a [server] table are each refused with
    // 400, leaving the file, the running Config and the session untouched.
    for (std::string body : {std::string(""), std::string("[server]\nlisten_port = \"x\"\n[network]\n"),
                             std::string("[network]\n")}) {
        SCOPED_TRACE(body);
        auto answer = run(io_, sync_handler(state, body));
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(answer.body.starts_with("Invalid TOML: ")) << answer.body;
        EXPECT_EQ(read_file(), original);
        EXPECT_EQ(running(io_, *state), *parse_config(original));
        EXPECT_EQ(session_keys(*state).size(), 1u);
    }
}

TEST_F(Handlers, SyncSaveFailureKeepsTheRunningConfigAndSessions) {
    std::string original = config_toml("", peer_toml("a", "10.10.0.2"));
    auto state = make_state(original);
    // Shares the config lock and session map but points to a file in a missing directory, so
    // saving fails; the unchanged Config afterwards shows saving comes before applying.
    auto lost = std::make_shared<AppState>((dir_ / "gone" / "server.toml").string(), state->start_time,
                                           state->shared_config, state->sessions);
    auto rx = add_session(*state, "10.10.0.2");
    auto answer = run(io_, sync_handler(lost, config_toml("", "")));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "Save failed: No such file or directory (os error 2)");
    EXPECT_EQ(running(io_, *state), *parse_config(original));
    EXPECT_EQ(session_keys(*state).size(), 1u);
}

TEST_F(Handlers, SyncSavesAppliesAndEndsStaleSessions) {
    auto state =
        make_state(config_toml("", peer_toml("keep", "10.10.0.2") + peer_toml("off", "10.10.0.3") +
                                       peer_toml("gone", "10.10.0.4") + peer_toml("v4", "10.10.0.5") +
                                       peer_toml("moved", "10.10.0.6") + peer_toml("six", "fd00::7")));
    std::map<std::string, PacketQueueReceiver> sessions;
    const std::pair<const char*, const char*> live[] = {
        {"10.10.0.2", "keep"},  {"10.10.0.3", "off"}, {"10.10.0.4", "gone"}, {"10.10.0.5", "v4"},
        {"10.10.0.6", "moved"}, {"fd00::7", "six"},   {"10.10.0.8", "keep"}};
    for (auto [address, peer_id] : live) sessions.emplace(address, add_session(*state, address, peer_id));

    // Unknown keys and an unresolved file:// reference are kept verbatim in the file.
    std::string body =
        config_toml("private_key = \"file://./missing.key\"\nmystery = 1",
                    peer_toml("keep", "10.10.0.2") + peer_toml("off", "10.10.0.3", false) +
                        peer_toml("v4", "::ffff:10.10.0.5") + peer_toml("moved", "10.10.0.60") +
                        peer_toml("six", "fd00::7") + peer_toml("twin-off", "fd00::7", false));
    auto answer = run(io_, sync_handler(state, body));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Synced");
    // The body is saved byte for byte, unknown keys such as mystery and comments included.
    EXPECT_EQ(read_file(), body);
    Config now = running(io_, *state);
    EXPECT_EQ(now, *parse_config(body));
    EXPECT_EQ(now.server.private_key, std::optional<std::string>("file://./missing.key"));

    EXPECT_EQ(session_keys(*state), (std::vector<IpAddress>{ip("10.10.0.2"), ip("fd00::7")}));
    for (auto& [address, rx] : sessions) {
        SCOPED_TRACE(address);
        // Only sessions whose peer is enabled at the session's address survive; fd00::7 stays
        // because its session belongs to six, not to the disabled twin-off at the same address.
        bool kept = address == "10.10.0.2" || address == "fd00::7";
        EXPECT_EQ(rx.is_closed_and_empty(), !kept);
    }

    // The same body again ends nothing.
    answer = run(io_, sync_handler(state, body));
    EXPECT_EQ(answer.body, "Synced");
    EXPECT_EQ(session_keys(*state).size(), 2u);
}

// Thirty-two syncs race on four threads; whichever body ends up in the file must also be the
// running Config, so saving and applying cannot interleave between syncs.
TEST_F(Handlers, ConcurrentSyncsLeaveFileAndRunningConfigAgreeing) {
    auto state = make_state(config_toml("", ""));
    asio::thread_pool pool(4);
    std::vector<std::future<HttpResponse>> answers;
    for (int i = 0; i < 32; ++i)
        answers.push_back(asio::co_spawn(
            pool, sync_handler(state, config_toml(fmt::format("listen_port = {}", 1000 + i), "")),
            asio::use_future));
    for (auto& a : answers) EXPECT_EQ(a.get().body, "Synced");
    pool.join();
    EXPECT_EQ(running(io_, *state), *parse_config(read_file()));
}

}  // namespace
}  // namespace velmora
