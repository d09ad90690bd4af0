// The benchmarks' tunnel client against the real server: two namespaces of the
// test's own joined by a veth pair, the server in one, the client owning its
// TUN interface in the other. Pings cross the tunnel both ways, then a TCP
// stream is echoed through it, so that super-packets are cut and merged at
// both ends and frames straddle the client's receives. Catches a client that
// no longer speaks the server's frames and records, whose throughput figures
// would otherwise go wrong without any test noticing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "support/e2e_server.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t VPN_PORT = 4433;
constexpr std::uint16_t ECHO_PORT = 7008;
constexpr const char* SERVER_LINK = "192.0.2.1";
constexpr const char* SERVER_TUN = "10.77.0.1";
constexpr const char* CLIENT_TUN = "10.77.0.2";

// The identity's key as the client reads it: an Ed25519 private key in PEM.
bool write_private_key(const test::TestIdentity& id, const std::string& path) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, id.secret_key.data(), 32);
    if (!key) return false;
    std::FILE* file = std::fopen(path.c_str(), "w");
    bool ok = file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (file) std::fclose(file);
    EVP_PKEY_free(key);
    return ok;
}

// A socket made inside `ns`, its sends and receives bounded.
int bounded_socket(const test::NetNs& ns) {
    int fd = ns.run([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// `size` bytes sent from the client's side to an echo service on the
// server's TUN address; what comes back, up to the echo's end of stream.
std::vector<std::uint8_t> echo_through_tunnel(const test::NetNs& server_ns, const test::NetNs& client_ns,
                                              const std::vector<std::uint8_t>& data) {
    int listener = bounded_socket(server_ns);
    sockaddr_in at = ipv4(SERVER_TUN, ECHO_PORT);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        return {};
    }
    std::thread echo([listener] {
        pollfd p{listener, POLLIN, 0};
        int fd = ::poll(&p, 1, 20000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
        std::vector<std::uint8_t> chunk(65536);
        ssize_t n;
        while (fd >= 0 && (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0)
            if (!send_all(fd, chunk.data(), static_cast<std::size_t>(n))) break;
        if (fd >= 0) ::close(fd);
    });
    std::vector<std::uint8_t> back;
    int fd = bounded_socket(client_ns);
    at = ipv4(SERVER_TUN, ECHO_PORT);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        std::thread writer([&] {
            send_all(fd, data.data(), data.size());
            ::shutdown(fd, SHUT_WR);
        });
        std::vector<std::uint8_t> chunk(65536);
        ssize_t n;
        while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0)
            back.insert(back.end(), chunk.data(), chunk.data() + n);
        writer.join();
    }
    ::close(fd);
    ::shutdown(listener, SHUT_RDWR);  // an echo still waiting to accept gives up
    echo.join();
    ::close(listener);
    return back;
}

using Mode = test::Handshake;

class TunnelClient : public ::testing::TestWithParam<Mode> {};

TEST_P(TunnelClient, CarriesPingsBothWaysAndAnEchoedStream) {
    VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
    const bool stealth = GetParam() == Mode::Stealth;
    test::E2eServer server(VPN_PORT);
    const test::NetNs& server_ns = server.ns();
    test::NetNs client_ns;
    ASSERT_EQ(server_ns.ip("link add vtc-s type veth peer name vtc-c netns " + client_ns.name()), 0);
    ASSERT_EQ(server_ns.ip(std::string("addr add ") + SERVER_LINK + "/24 dev vtc-s"), 0);
    ASSERT_EQ(client_ns.ip("addr add 192.0.2.2/24 dev vtc-c"), 0);
    ASSERT_EQ(server_ns.ip("link set vtc-s up"), 0);
    ASSERT_EQ(client_ns.ip("link set vtc-c up"), 0);

    const test::TempDir& dir = server.dir();
    const auto alice = test::TestIdentity::generate("alice");
    ASSERT_TRUE(write_private_key(alice, dir.file("alice.pem")));
    ASSERT_TRUE(server.start(
        test::e2e_config(VPN_PORT, {{alice.peer_id, alice.public_key_hex(), CLIENT_TUN}}, 1400, SERVER_LINK),
        {.stealth = stealth ? "127.0.0.1:1" : ""}));

    const std::string server_address = std::string(SERVER_LINK) + ":" + std::to_string(VPN_PORT);
    std::vector<std::string> client_args = {"/usr/sbin/ip", "netns", "exec", client_ns.name(),
                                            VELMORA_TUNNEL_CLIENT_BINARY};
    client_args.insert(client_args.end(),
                       {"tun", "--server", server_address, "--key", dir.file("alice.pem")});
    client_args.insert(client_args.end(), {"--peer-id", "alice", "--tun", "vtc0"});
    if (stealth) client_args.push_back("--stealth");
    test::ChildProcess client(client_args, {}, dir.file("client.log"));
    ASSERT_TRUE(client.wait_for_output("ready 10.77.0.2 mtu 1400", 15s)) << client.output();

    EXPECT_EQ(client_ns.exec(std::string("ping -c 1 -w 10 -q ") + SERVER_TUN + " >/dev/null"), 0)
        << client.output();
    EXPECT_EQ(server_ns.exec(std::string("ping -c 1 -w 10 -q -s 1300 ") + CLIENT_TUN + " >/dev/null"), 0)
        << client.output();

    std::vector<std::uint8_t> data(4 << 20);
    std::minstd_rand random(7);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    const auto back = echo_through_tunnel(server_ns, client_ns, data);
    EXPECT_EQ(back.size(), data.size()) << client.output();
    EXPECT_TRUE(back == data);

    ::kill(client.pid(), SIGTERM);
    auto status = client.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << client.output();
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelClient, ::testing::Values(Mode::Asymmetric, Mode::Stealth),
                         test::handshake_name);

}  // namespace
}  // namespace velmora
