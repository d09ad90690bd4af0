// The control API's HTTP layer over real loopback sockets: routing answers,
// HEAD, headers, keep-alive, the body limit, broken and non-UTF-8 bodies,
// Expect: 100-continue, bodies that never come, idle connections and
// stalled requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "support/control_support.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::HttpClient;
using namespace std::chrono_literals;

// The smallest config these tests accept, with a listen port distinct from the default.
constexpr std::string_view CONFIG = "[server]\nlisten_port = 4433\n[network]\n";

class ControlHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // A file per test name, so tests run side by side never share a config file.
        path_ = fs::temp_directory_path() /
                ("velmora-http-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml");
        std::ofstream(path_, std::ios::binary) << CONFIG;
        auto state = std::make_shared<AppState>(
            path_.string(), std::chrono::steady_clock::now(),
            std::make_shared<ConfigLock>(make_config_snapshot(*parse_config(CONFIG))),
            std::make_shared<SessionMap>());
        // Port 0 lets the operating system pick a free loopback port, read back before the
        // acceptor is moved into the server task.
        asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        asio::co_spawn(io_,
                       control_server_task(std::move(listener), std::make_shared<const ControlRouter>(
                                                                    build_control_router(state))),
                       asio::detached);
        // The server runs on one background thread while the test thread acts as the client.
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Stopping the io_context ends the detached server task, so join() returns.
        io_.stop();
        thread_.join();
        fs::remove(path_);
    }

    // Reads the config file back to check whether a sync wrote it.
    std::string file() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    asio::io_context io_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    fs::path path_;
};

TEST_F(ControlHttp, AnswersEachRouteWithItsStatusTypeAndHeaders) {
    struct Case {
        std::string method, path;
        int status;
        std::string content_type, allow;
        bool has_body;
    } cases[] = {
        {"GET", "/status", 200, "application/json", "", true},
        {"GET", "/peers", 200, "application/json", "", true},
        {"GET", "/config", 200, "text/plain; charset=utf-8", "", true},
        {"POST", "/reload", 200, "text/plain; charset=utf-8", "", true},
        {"GET", "/status/", 404, "", "", false},
        {"GET", "/nowhere", 404, "", "", false},
        {"POST", "/status", 405, "", "GET,HEAD", false},
        {"PUT", "/config", 405, "", "GET,HEAD", false},
        {"GET", "/reload", 405, "", "POST", false},
        {"GET", "/sync", 405, "", "POST", false},
    };
    HttpClient client(port_);  // all on one kept-alive connection
    ASSERT_TRUE(client.connected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto answer = client.request(c.method, c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("content-type"), c.content_type);
        EXPECT_EQ(answer->header("allow"), c.allow);
        EXPECT_FALSE(answer->header("date").empty());
        // Every answer, including empty ones, carries a Date header and a Content-Length equal to
        // its body size.
        EXPECT_EQ(answer->header("content-length"), std::to_string(answer->body.size()));
        EXPECT_EQ(!answer->body.empty(), c.has_body);
    }
    // A query string does not affect routing.
    auto config = client.request("GET", "/config?x=1");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->body, CONFIG);
}

TEST_F(ControlHttp, HeadAnswersLikeGetWithoutTheBody) {
    HttpClient client(port_);
    auto got = client.request("GET", "/config");
    auto head = client.request("HEAD", "/config");
    ASSERT_TRUE(got && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");
    // HEAD reports the length GET would send but sends no body; if body bytes followed, the next
    // answer on this connection would be misread.
    EXPECT_EQ(head->header("content-length"), std::to_string(got->body.size()));
    // Nothing but the next answer may follow a HEAD answer on the connection.
    auto after = client.request("GET", "/status");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->header("content-type"), "application/json");
}

TEST_F(ControlHttp, SyncBodyLimit) {
    // Exactly CONTROL_BODY_LIMIT bytes is buffered and reaches the TOML parser, which refuses it;
    // one more byte is refused with 413 before sync runs, and the file stays as it was.
    std::string exact(CONTROL_BODY_LIMIT, ' ');  // white space only: valid UTF-8, but no [server] table
    auto answer = test::http_request(port_, "POST", "/sync", exact);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("Invalid TOML: ")) << answer->body;

    answer = test::http_request(port_, "POST", "/sync", exact + " ");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(file(), CONFIG);

    // Without a declared length the limit is found while reading.
    HttpClient chunked(port_);
    // Three 1 MiB chunks go past the limit partway through reading; the unread rest of the body
    // leaves the connection unusable, so the server closes it.
    std::string chunk(1 << 20, ' ');
    std::string request = "POST /sync HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) request += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    request += "0\r\n\r\n";
    ASSERT_TRUE(chunked.send(request));
    answer = chunked.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(chunked.closed_by_server());
}

TEST_F(ControlHttp, SyncRefusesBrokenAndNonUtf8Bodies) {
    // "[server]\n" is 9 bytes, so the byte 0xC3, which needs a continuation byte but is followed
    // by '(', sits at index 9.
    auto answer = test::http_request(port_, "POST", "/sync", "[server]\n\xC3(\n[network]\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body,
              "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 9");

    HttpClient broken(port_);
    // zz is not a hexadecimal chunk size, so buffering the body fails with 400 before any TOML is
    // read.
    ASSERT_TRUE(broken.send("POST /sync HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    answer = broken.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("Failed to buffer the request body: ")) << answer->body;
    EXPECT_EQ(file(), CONFIG);
}

TEST_F(ControlHttp, SyncAnswersExpectContinueAndApplies) {
    std::string body = "[server]\nlisten_port = 5555\n[network]\n";
    HttpClient client(port_);
    ASSERT_TRUE(client.send(
        fmt::format("POST /sync HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                    body.size())));
    // The server must send 100 Continue before the client sends the body; without it this client
    // would wait for the whole receive timeout.
    auto interim = client.read_answer();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send(body));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "Synced");
    EXPECT_EQ(file(), body);

    // The same connection sees the new listen port, showing the sync applied as well as saved.
    auto status = client.request("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"public_endpoint\":\"0.0.0.0:5555\""), std::string::npos) << status->body;
}

TEST_F(ControlHttp, BodiesOfOtherRoutesAreReadAndIgnored) {
    HttpClient client(port_);
    // Bodies are limited and UTF-8 checked only for /sync; this oversized non-UTF-8 body is read
    // and dropped, so the next requests on the connection still parse.
    auto answer = client.request("POST", "/reload", std::string(3 * CONTROL_BODY_LIMIT, '\xFF'));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "Reloaded");
    answer = client.request("GET", "/nowhere", "ignored body");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    answer = client.request("GET", "/status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(ControlHttp, RoutesThatIgnoreTheBodyAnswerWithoutWaitingForIt) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"POST /reload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 200, "Reloaded"},
        {"GET /config HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 200, std::string(CONFIG)},
        {"GET /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        HttpClient client(port_);
        ASSERT_TRUE(client.send(c.request));
        auto answer = client.read_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }

    // A body that comes after the answer is skipped, and the connection serves the next request.
    HttpClient late(port_);
    ASSERT_TRUE(late.send("POST /reload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
    auto answer = late.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "Reloaded");
    // The ten late bytes are discarded as the first request's body, not read as the start of the
    // next request.
    ASSERT_TRUE(late.send("0123456789"));
    answer = late.request("GET", "/status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("content-type"), "application/json");
}

TEST_F(ControlHttp, IdleConnectionsAreClosedAndStalledRequestsAnswered408) {
    test::LogCapture logs;
    // A body in 24 pieces 300 ms apart: over 7 s in all, but never idle for long.
    const std::string slow_body =
        std::string(CONFIG) + "# " + std::string(24'000 - CONFIG.size() - 3, 'x') + "\n";
    std::vector<std::string> slow_sync = {
        fmt::format("POST /sync HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
                    slow_body.size())};
    for (std::size_t at = 0; at < slow_body.size(); at += 1000)
        slow_sync.push_back(slow_body.substr(at, 1000));

    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent 300 ms apart, then nothing more
        std::vector<int> answers;         // the statuses that come before the server closes
        bool logged;                      // an ERROR line names this client
    } cases[] = {
        {"silent", {}, {}, false},
        {"idle-after-an-answer", {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"}, {200}, false},
        {"ignored-body-never-sent",
         {"POST /reload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
         {200},
         false},
        {"partial-header", {"GET /sta"}, {408}, true},
        {"partial-body",
         {"POST /sync HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "[server]\n"},
         {408},
         true},
        {"partial-body-after-continue",
         {"POST /sync HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n",
          "[server]\n"},
         {100, 408},
         true},
        {"slow-but-steady-sync", slow_sync, {200}, false},
    };
    struct Seen {
        std::uint16_t port = 0;
        std::vector<int> answers;
        std::string last_body, connection;
        bool closed = false;
    };
    std::vector<Seen> seen(std::size(cases));
    // All at once, so the test takes as long as its slowest case.
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.emplace_back([&, i] {
            HttpClient client(port_);  // each read bounded by its receive timeout
            seen[i].port = client.local_port();
            for (const auto& piece : cases[i].pieces) {
                // A failed send means the server closed early; the answers seen stay short and the
                // checks below fail.
                if (!client.send(piece)) return;
                std::this_thread::sleep_for(300ms);
            }
            for (std::size_t n = 0; n < cases[i].answers.size(); ++n) {
                auto answer = client.read_answer();
                if (!answer) return;
                seen[i].answers.push_back(answer->status);
                seen[i].last_body = answer->body;
                seen[i].connection = answer->header("connection");
            }
            seen[i].closed = client.closed_by_server();
        });
    }
    for (auto& t : clients) t.join();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].answers, cases[i].answers);
        EXPECT_TRUE(seen[i].closed);  // and nothing more came before the close
        // A 408 answer has an empty body and Connection: close, and the close follows it.
        if (!cases[i].answers.empty() && cases[i].answers.back() == 408) {
            EXPECT_EQ(seen[i].connection, "close");
            EXPECT_EQ(seen[i].last_body, "");
        }
        // The log line names the client's own local port, so each case can find only its own
        // timeout message.
        const std::string line = fmt::format(
            "ERROR velmora_server: Control API request from 127.0.0.1:{} timed out", seen[i].port);
        EXPECT_EQ(logs.count(line), cases[i].logged ? 1u : 0u) << logs.text();
    }
    // The slow sync is the last case, and its body alone reaches the file.
    EXPECT_EQ(seen.back().last_body, "Synced");
    EXPECT_EQ(file(), slow_body);

    // After every timeout the server still accepts and answers new connections.
    auto status = test::http_request(port_, "GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

TEST_F(ControlHttp, MalformedRequestGetsBadRequest) {
    HttpClient client(port_);
    // A request line that cannot be parsed gets 400 and the connection is closed, as nothing after
    // it can be framed.
    ASSERT_TRUE(client.send("NOT A REQUEST\r\n\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(client.closed_by_server());

    // The server goes on.
    auto status = test::http_request(port_, "GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

}  // namespace
}  // namespace velmora
