// Camouflage with a real web server: the server in stealth mode in front of
// nginx (TLS and the PROXY protocol), probed by real TLS clients and a
// plain-HTTP prober. Everything runs in one network namespace of the suite's
// own; the clients bind addresses of 127/8 other than 127.0.0.1 so that the
// PROXY header's address is told apart from the relay's own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/e2e_server.hpp"
#include "support/needs.hpp"
#include "support/nginx.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t VPN_PORT = 443;
constexpr std::uint16_t NGINX_PORT = 8443;

class Camouflage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::NetNs::available() || !test::Nginx::available()) return;
        try {
            server_ = new test::E2eServer(VPN_PORT);
            nginx_ = new test::Nginx(NGINX_PORT, &server_->ns());
            auto started = server_->start(test::e2e_config(VPN_PORT, {}),
                                          {.stealth = "127.0.0.1:" + std::to_string(NGINX_PORT)});
            if (!started) throw std::runtime_error(started.message());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            TearDownTestSuite();
        }
    }
    static void TearDownTestSuite() {
        if (server_) server_->stop();  // before the web server behind it
        delete nginx_;
        delete server_;
        nginx_ = nullptr;
        server_ = nullptr;
    }
    void SetUp() override { VELMORA_NEEDS(server_, "root, network namespaces, nginx and openssl"); }

    // A shell command run inside the namespace; its standard output.
    static std::string in_ns(const std::string& command) { return server_->ns().exec_output(command); }

    static test::E2eServer* server_;
    static test::Nginx* nginx_;
};

test::E2eServer* Camouflage::server_ = nullptr;
test::Nginx* Camouflage::nginx_ = nullptr;

// curl completes TLS with nginx through the VPN port, gets nginx's page, and
// nginx learns curl's own address from the PROXY header.
TEST_F(Camouflage, CurlGetsTheWebServersPageAndItsRealAddressArrives) {
    std::string out = in_ns(
        "curl --insecure --silent --show-error --max-time 20 --interface 127.0.0.7 "
        "-w '\\n%{http_code} %{ssl_verify_result}' https://127.0.0.1:" +
        std::to_string(VPN_PORT) + "/ 2>&1");
    // 18: self-signed certificate, i.e. nginx's own (verification is off).
    EXPECT_EQ(out, nginx_->page() + "\n200 18");

    std::string line = nginx_->wait_for_access("127.0.0.7 ");
    ASSERT_FALSE(line.empty()) << "access log:\n" << nginx_->error_log();
    // PROXY address and port, then the relay's own socket address, then the request.
    EXPECT_TRUE(line.find(" 127.0.0.1 200 \"GET / HTTP/1.1\"") != std::string::npos) << line;
    EXPECT_TRUE(server_->process().wait_for_line("Handshake failed from 127.0.0.7:"))
        << "no hand-over WARN line";
}

// openssl s_client sees the certificate nginx serves, byte for byte the one
// the test made, and can fetch the page over that session.
TEST_F(Camouflage, OpensslClientCompletesTlsWithTheWebServersCertificate) {
    std::string target = "127.0.0.1:" + std::to_string(VPN_PORT);
    std::string fingerprint = in_ns("openssl s_client -connect " + target +
                                    " -servername camouflage.test </dev/null 2>/dev/null"
                                    " | openssl x509 -noout -fingerprint -sha256");
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_EQ(fingerprint, nginx_->certificate_fingerprint());

    std::string page = in_ns(
        "printf 'GET / HTTP/1.0\\r\\nHost: camouflage.test\\r\\n\\r\\n'"
        " | timeout 20 openssl s_client -quiet -ign_eof -connect " +
        target + " -servername camouflage.test 2>/dev/null");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
    EXPECT_TRUE(page.ends_with("\r\n\r\n" + nginx_->page())) << page;
}

// A plain-HTTP prober reaches nginx too, minus the 5 bytes that the
// handshake read as a record header: nginx sees the request line without
// "GET /" and answers with its own 400 page.
TEST_F(Camouflage, PlainHttpProberIsRelayedWithoutTheFiveConsumedBytes) {
    int fd = server_->ns().run([] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.9", &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(VPN_PORT);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    });
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request = "GET /index.html HTTP/1.1\r\nHost: camouflage.test\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);

    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Server: nginx"), std::string::npos) << answer;
    std::string line = nginx_->wait_for_access("127.0.0.9 ");
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(line.ends_with(" 127.0.0.1 400 \"index.html HTTP/1.1\"")) << line;
}

}  // namespace
}  // namespace velmora
