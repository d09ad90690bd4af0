// The camouflage relay against a local target that records what it receives.
#include "connection/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connection/handshake.hpp"
#include "loopback.hpp"
#include "support/fault_support.hpp"
#include "support/test_client.hpp"

namespace velmora::test {
namespace {

// A blocking target on 127.0.0.1: accepts one connection, optionally answers
// at once, records everything until the end of stream, then (or earlier, when
// told to close first) shuts its sending side.
class RecordingTarget {
public:
    explicit RecordingTarget(std::string answer, bool close_first = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 4);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, answer = std::move(answer), close_first] {
            timeval tv{10, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (close_first) ::shutdown(c, SHUT_WR);
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(c);
        });
    }
    ~RecordingTarget() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Everything received, once the target has seen the end of stream.
    const std::string& received() {
        thread_.join();
        return received_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The handshake runs in stealth mode and, when it fails, the relay takes over,
// as the connection handler does it.
// `server_fd`, when given, receives the accepted socket's descriptor.
std::future<Status> serve_camouflaged(Loopback& server, std::string target,
                                      std::atomic<int>* server_fd = nullptr) {
    return server.serve([target, server_fd](Connection& c) -> asio::awaitable<Status> {
        if (server_fd) server_fd->store(c.stream->native_handle());
        const ConnectionSettings settings{target, make_config_snapshot(Config{}),
                                          std::make_shared<ReplayGuard>()};
        auto r = co_await run_handshake(c, settings);
        if (r) co_return fail("handshake unexpectedly succeeded");
        co_return co_await camouflage_relay(std::move(c), target);
    });
}

std::string expected_header(const TestClient& client, std::uint16_t server_port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return fmt::format("PROXY TCP4 127.0.0.1 127.0.0.1 {} {}\r\n", ntohs(a.sin_port), server_port);
}

TEST(CamouflageRelay, PlainTextRequestLosesItsFirstFiveBytes) {
    // A literal address, and a name resolved on the blocking pool whose
    // candidates may include ::1 first (refused there) before 127.0.0.1.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Loopback server;
        RecordingTarget target("HTTP/1.1 200 OK\r\n\r\nhello");
        auto served = serve_camouflaged(server, fmt::format("{}:{}", host, target.port()));
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->send_raw(as_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).has_value());
        client->shutdown_send();
        auto answer = client->recv_until_eof();
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(text(*answer), "HTTP/1.1 200 OK\r\n\r\nhello");
        EXPECT_EQ(target.received(),
                  expected_header(*client, server.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto status = take(served);
        EXPECT_TRUE(status.has_value()) << status.error().message();
    }
}

TEST(CamouflageRelay, WaitingTlsClientIsReplayedAfterTheTimeLimit) {
    // A client that sends its ClientHello and waits, and one that also sends
    // part of a record: the part read before the limit is dropped.
    const Bytes partial_record = {0x17, 0x03, 0x03, 0x00, 0x64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Bytes& more : {Bytes{}, partial_record}) {
        SCOPED_TRACE(more.size());
        Loopback server;
        RecordingTarget target("server flight");
        auto served = serve_camouflaged(server, fmt::format("127.0.0.1:{}", target.port()));
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        const Ephemeral e = Ephemeral::generate();
        Bytes hello = tls_client_hello_record(e.public_key, {});
        Bytes sent = hello;
        sent.insert(sent.end(), more.begin(), more.end());
        ASSERT_TRUE(client->send_raw(sent).has_value());
        // The target answers once the 3-second wait for the identity record is over.
        auto answer = client->recv_exact(13);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(text(*answer), "server flight");
        ASSERT_TRUE(client->send_raw(as_bytes("later")).has_value());
        client->shutdown_send();
        EXPECT_EQ(target.received(), expected_header(*client, server.port()) + text(hello) + "later");
        EXPECT_TRUE(client->recv_until_eof().has_value());
        EXPECT_TRUE(take(served).has_value());
    }
}

TEST(CamouflageRelay, ReplaysTheTranscriptBeforeTheBytesReadAhead) {
    // The record after the ClientHello is refused by its header; its body
    // and what follows came in the same read and wait in the read-ahead.
    Loopback server;
    RecordingTarget target("");
    const std::string where = fmt::format("127.0.0.1:{}", target.port());
    auto served = server.serve([where](Connection& c) -> asio::awaitable<Status> {
        const ConnectionSettings settings{where, make_config_snapshot(Config{}),
                                          std::make_shared<ReplayGuard>()};
        auto r = co_await run_handshake(c, settings);
        if (r) co_return fail("handshake unexpectedly succeeded");
        if (c.transcript.empty() || c.raw.empty()) co_return fail("nothing in the transcript or read ahead");
        co_return co_await camouflage_relay(std::move(c), where);
    });
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    const Bytes hello = tls_client_hello_record(Ephemeral::generate().public_key, {});
    Bytes flight = hello;
    const Bytes change_cipher_spec{0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
    flight.insert(flight.end(), change_cipher_spec.begin(), change_cipher_spec.end());
    flight.insert(flight.end(), {'a', 'h', 'e', 'a', 'd'});
    ASSERT_TRUE(client->send_raw(flight).has_value());
    ASSERT_TRUE(client->send_raw(as_bytes(" later")).has_value());
    client->shutdown_send();
    EXPECT_TRUE(client->recv_until_eof().has_value());
    EXPECT_EQ(target.received(),
              expected_header(*client, server.port()) + text(hello) + "\x01" + "ahead later");
    auto status = take(served);
    EXPECT_TRUE(status.has_value()) << status.error().message();
}

// A record whose header announces more than its read accepts is refused at
// the header, which stays for the relay: the target sees the client's bytes
// exactly as they were sent, the refused header with whatever came after it.
TEST(CamouflageRelay, ARecordRefusedByItsLengthIsReplayedWithItsHeader) {
    const Bytes hello = tls_client_hello_record(Ephemeral::generate().public_key, {});
    const Bytes oversized_hello{0x16, 0x03, 0x01, 0xFF, 0xFF, 'a', 'b', 'c'};
    Bytes oversized_identity = hello;
    oversized_identity.insert(oversized_identity.end(), {0x17, 0x03, 0x03, 0xFF, 0xFF, 'a', 'b', 'c'});
    for (const Bytes& flight : {oversized_hello, oversized_identity}) {
        SCOPED_TRACE(flight.size());
        Loopback server;
        RecordingTarget target("");
        auto served = serve_camouflaged(server, fmt::format("127.0.0.1:{}", target.port()));
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->send_raw(flight).has_value());
        ASSERT_TRUE(client->send_raw(as_bytes(" later")).has_value());
        client->shutdown_send();
        EXPECT_TRUE(client->recv_until_eof().has_value());
        EXPECT_EQ(target.received(), expected_header(*client, server.port()) + text(flight) + " later");
        auto status = take(served);
        EXPECT_TRUE(status.has_value()) << status.error().message();
    }
}

TEST(CamouflageRelay, HalfCloseInEitherOrder) {
    for (bool target_first : {true, false}) {
        SCOPED_TRACE(target_first ? "target ends first" : "client ends first");
        Loopback server;
        RecordingTarget target("bye", target_first);
        auto served = serve_camouflaged(server, fmt::format("127.0.0.1:{}", target.port()));
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->send_raw(as_bytes("not tls")).has_value());
        if (target_first) {
            // The client's receiving side ends; its sending side still reaches the target.
            auto answer = client->recv_until_eof();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(text(*answer), "bye");
            ASSERT_TRUE(client->send_raw(as_bytes(" more")).has_value());
            client->shutdown_send();
        } else {
            client->shutdown_send();
            auto answer = client->recv_until_eof();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(text(*answer), "bye");
        }
        const std::string tail = target_first ? "ls more" : "ls";
        EXPECT_EQ(target.received(), expected_header(*client, server.port()) + tail);
        auto status = take(served);
        EXPECT_TRUE(status.has_value()) << status.error().message();
    }
}

TEST(CamouflageRelay, LargeTransfersArriveWholeInEitherDirection) {
    // More than one copy buffer's worth each way, so that reads fill the
    // buffer, find the socket empty and wait for it again.
    auto pattern = [](std::size_t n, std::uint8_t seed) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
        return out;
    };
    const std::string big_request = "x" + pattern(std::size_t{1} << 20, 7);
    const std::string big_answer = pattern((std::size_t{1} << 20) + 3, 11);
    struct Case {
        std::string request;
        std::string answer;
    };
    for (const Case& tc : {Case{big_request, "ok"}, Case{"GET / HTTP/1.1\r\n", big_answer}}) {
        SCOPED_TRACE(tc.request.size());
        Loopback server;
        RecordingTarget target(tc.answer);
        auto served = serve_camouflaged(server, fmt::format("127.0.0.1:{}", target.port()));
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->send_raw(as_bytes(tc.request)).has_value());
        client->shutdown_send();
        auto answer = client->recv_until_eof();
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_TRUE(text(*answer) == tc.answer) << answer->size() << " bytes";
        const std::string expected = expected_header(*client, server.port()) + tc.request.substr(5);
        EXPECT_TRUE(target.received() == expected) << target.received().size() << " bytes";
        auto status = take(served);
        EXPECT_TRUE(status.has_value()) << status.error().message();
    }
}

// The socket reports a client's end of stream or reset once; when the
// handshake's read took it, the relay must still end that direction.
TEST(CamouflageRelay, ClientEndingDuringTheHandshakeEndsTheRelay) {
    const Bytes hello = tls_client_hello_record(Ephemeral::generate().public_key, {});
    struct Case {
        const char* name;
        Bytes sent;
        bool reset;
        std::string replayed;  // after the header
    };
    for (const Case& tc : {Case{"part of a header, then end of stream", {0x16, 0x03, 0x01, 0x00}, false, ""},
                           Case{"a whole ClientHello, then end of stream", hello, false, text(hello)},
                           Case{"part of a header, then a reset", {0x16, 0x03, 0x01, 0x00}, true, ""}}) {
        SCOPED_TRACE(tc.name);
        const int descriptors_before = open_descriptors(::getpid());
        {
            Loopback server;
            RecordingTarget target("answer");
            std::atomic<int> server_fd{-1};
            auto served = serve_camouflaged(server, fmt::format("127.0.0.1:{}", target.port()), &server_fd);
            auto client = TestClient::connect("127.0.0.1", server.port());
            ASSERT_TRUE(client.has_value());
            ASSERT_TRUE(client->send_raw(tc.sent).has_value());
            // The handshake has read what was sent before the end follows.
            ASSERT_TRUE(wait_until(
                [&] {
                    int queued = -1;
                    const int fd = server_fd.load();
                    return fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
                },
                std::chrono::seconds(5)));
            const std::string header = expected_header(*client, server.port());
            if (tc.reset) {
                reset_on_close(client->fd());
                client->close();
            } else {
                client->shutdown_send();
                // The target's answer, then the end of the relay's copy to the client.
                auto answer = client->recv_until_eof();
                ASSERT_TRUE(answer.has_value()) << answer.error().message();
                EXPECT_EQ(text(*answer), "answer");
            }
            EXPECT_EQ(target.received(), header + tc.replayed);
            auto status = take(served);
            if (tc.reset) {
                ASSERT_FALSE(status.has_value());
                EXPECT_EQ(status.error().message(), "Connection reset by peer");
            } else {
                EXPECT_TRUE(status.has_value()) << status.error().message();
            }
        }
        EXPECT_EQ(open_descriptors(::getpid()), descriptors_before);
    }
}

TEST(CamouflageRelay, ClientResetWhileCopyingEndsTheRelayWithTheReset) {
    // The reset fails the client's direction while the target's direction
    // waits: that one is abandoned, and the reset is the relay's result.
    Loopback server;
    RecordingTarget target("answer");
    auto served = serve_camouflaged(server, fmt::format("127.0.0.1:{}", target.port()));
    auto client = TestClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->send_raw(as_bytes("GET / HTTP/1.1\r\n")).has_value());
    auto answer = client->recv_exact(6);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const std::string header = expected_header(*client, server.port());
    reset_on_close(client->fd());
    client->close();
    auto status = take(served);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "Connection reset by peer");
    EXPECT_EQ(target.received(), header + " HTTP/1.1\r\n");
}

TEST(CamouflageRelay, UnreachableTargetClosesTheClientWithoutAByte) {
    // A port that was just free: nothing listens there.
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_port = probe.local_endpoint().port();
    }
    struct Case {
        std::string target;
        std::string error;
    };
    for (const Case& tc :
         {Case{fmt::format("127.0.0.1:{}", closed_port), "Camouflage connection failed: Connection refused"},
          Case{"127.0.0.1", "Camouflage connection failed: invalid socket address"},
          Case{"127.0.0.1:http", "Camouflage connection failed: invalid port value"}}) {
        SCOPED_TRACE(tc.target);
        Loopback server;
        auto served = serve_camouflaged(server, tc.target);
        auto client = TestClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(client.has_value());
        // Exactly what the handshake consumes, so the close is a clean one.
        ASSERT_TRUE(client->send_raw(as_bytes("GET /")).has_value());
        auto status = take(served);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message(), tc.error);
        auto received = client->recv_until_eof();
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(received->empty());
    }
}

TEST(ProxyHeader, Forms) {
    using asio::ip::make_address;
    const tcp::endpoint client4(make_address("203.0.113.7"), 999);
    const tcp::endpoint local4(make_address("192.0.2.1"), 443);
    const tcp::endpoint client_mapped(make_address("::ffff:203.0.113.7"), 999);
    const tcp::endpoint local_mapped(make_address("::ffff:192.0.2.1"), 443);
    const tcp::endpoint local6(make_address("2001:db8::1"), 8443);
    EXPECT_EQ(proxy_header(client4, local4), "PROXY TCP4 203.0.113.7 192.0.2.1 999 443\r\n");
    EXPECT_EQ(proxy_header(client_mapped, local_mapped),
              "PROXY TCP6 ::ffff:203.0.113.7 ::ffff:192.0.2.1 999 443\r\n");
    EXPECT_EQ(proxy_header(client_mapped, local6), "PROXY TCP6 ::ffff:203.0.113.7 2001:db8::1 999 8443\r\n");
    EXPECT_EQ(proxy_header(client4, local6), "PROXY UNKNOWN\r\n");
    EXPECT_EQ(proxy_header(client4, std::nullopt), "PROXY UNKNOWN\r\n");
}

}  // namespace
}  // namespace velmora::test
