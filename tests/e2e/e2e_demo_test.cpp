// The README's demo run: scripts/demo.sh on the bundled configuration, in a
// network namespace of the test's own, reached with the bundled demo peer key.
// Catches a demo key pair that no longer matches the configuration, a script
// that no longer starts the server, and a run that writes into examples/.
#include <gtest/gtest.h>
#include <libgen.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/control_support.hpp"
#include "support/e2e_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The repository, named by the build: __FILE__ may be relative to the build
// directory (ccache's base directory rewrites it), which is not where the
// test runs.
const std::string SOURCE_DIR = VELMORA_SOURCE_DIR;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<test::TestIdentity> demo_identity() {
    std::FILE* file = std::fopen((SOURCE_DIR + "/examples/demo-peer.pem").c_str(), "r");
    if (!file) return std::nullopt;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) return std::nullopt;
    std::array<std::uint8_t, 32> seed{};
    std::size_t length = seed.size();
    bool ok = EVP_PKEY_get_raw_private_key(key, seed.data(), &length) == 1 && length == 32;
    EVP_PKEY_free(key);
    if (!ok || sodium_init() < 0) return std::nullopt;
    test::TestIdentity id;
    id.peer_id = "demo-peer";
    crypto_sign_seed_keypair(id.public_key.data(), id.secret_key.data(), seed.data());
    return id;
}

TEST(Demo, ScriptRunsTheDemoConfigurationAndTheDemoPeerConnects) {
    VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
    test::NetNs ns;
    test::TempDir dir;
    std::string binary = VELMORA_SERVER_BINARY;
    std::string build_dir = ::dirname(binary.data());
    const std::string example = read_file(SOURCE_DIR + "/examples/demo.toml");
    ASSERT_FALSE(example.empty());

    test::ChildProcess demo(
        {"/usr/sbin/ip", "netns", "exec", ns.name(), "/bin/sh", SOURCE_DIR + "/scripts/demo.sh"},
        {"BUILD_DIR=" + build_dir, "DEMO_DIR=" + dir.file("demo"), "NO_COLOR=1"}, dir.file("output.log"));
    ASSERT_TRUE(demo.wait_for_output("VPN Traffic listening on 0.0.0.0:443", 20s)) << demo.output();
    EXPECT_NE(demo.output().find("Control API:   http://127.0.0.1:3001"), std::string::npos) << demo.output();
    EXPECT_NE(demo.output().find("Internal control API listening on http://127.0.0.1:3001"),
              std::string::npos);
    EXPECT_EQ(read_file(dir.file("demo/server.toml")), example);

    std::string link = ns.exec_output("ip -o addr show dev tun0; ip -o link show dev tun0");
    EXPECT_NE(link.find("inet 10.10.0.1/24"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;

    auto id = demo_identity();
    ASSERT_TRUE(id) << "examples/demo-peer.pem is not a readable Ed25519 key";
    auto client = ns.run([] { return test::TestClient::connect("127.0.0.1", 443, 10s); });
    ASSERT_TRUE(client) << client.error().message();
    auto response = client->handshake_asymmetric(*id);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->assigned_address.to_string(), "10.10.0.2");

    ASSERT_TRUE(client->send_data(test::icmp_echo_request("10.10.0.2", "10.10.0.1", 1, 1, "demo")));
    auto reply = client->recv_data();
    ASSERT_TRUE(reply) << reply.error().message();
    auto packet = test::parse_packet(*reply);
    EXPECT_TRUE(packet.ok && packet.protocol == 1 && packet.icmp_type == 0 && packet.payload == "demo");

    auto status = test::http_request(3001, "GET", "/status", "", &ns);
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"connected_ips\":[\"10.10.0.2\"]"), std::string::npos) << status->body;

    // The script execs the server, so the signal reaches it directly.
    ::kill(demo.pid(), SIGINT);
    auto exit_status = demo.wait_exit(15s);
    ASSERT_TRUE(exit_status);
    EXPECT_EQ(*exit_status, 0) << demo.output();
    EXPECT_EQ(read_file(SOURCE_DIR + "/examples/demo.toml"), example);
}

}  // namespace
}  // namespace velmora
