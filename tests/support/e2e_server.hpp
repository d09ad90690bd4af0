// The real server in a network namespace of its own, on a configuration file
// in a directory of its own, and the clients that reach it there: what most
// end-to-end tests start from.
//
//   VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
//   server_ = std::make_unique<test::E2eServer>(VPN_PORT);  // namespace and directory
//   ASSERT_TRUE(server_->start(test::e2e_config(VPN_PORT, peers)));  // listening, or its stderr
//   TestClient alice = server_->session(alice_id);           // handshake done, or throws
//   server_->process().wait_for_line("...");
//
// The namespace is made at construction, so a fixture makes its server after
// its VELMORA_NEEDS. The process can be stopped and started again (on a new
// configuration, with other options) in the same namespace and directory.
// Header-only: ServerProcess names the binary, which only the end-to-end
// programs are told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/control_support.hpp"
#include "support/e2e_support.hpp"
#include "support/netns.hpp"
#include "support/test_client.hpp"
#include "velmora/error.hpp"

namespace velmora::test {

enum class Handshake { Asymmetric, Stealth };

// Names the instances of a test parameterised by the handshake.
inline std::string handshake_name(const ::testing::TestParamInfo<Handshake>& info) {
    return info.param == Handshake::Stealth ? "Stealth" : "Asymmetric";
}

// How the binary is started, beside "-c <its configuration file>".
struct E2eOptions {
    std::string stealth{};               // the camouflage target ("--stealth <it>"); empty: none
    std::vector<std::string> env{};      // "NAME=value" entries, before NO_COLOR=1
    std::vector<std::string> wrapper{};  // a command line that runs the binary (prlimit, setpriv)
};

class E2eServer {
public:
    // Clients connect to 127.0.0.1:`vpn_port` inside the namespace. Throws
    // std::runtime_error when the namespace cannot be made.
    explicit E2eServer(std::uint16_t vpn_port) : vpn_port_(vpn_port) {}

    // Writes `config` to server.toml and starts the binary on it (stopping
    // the one before, if any); a failure, with its stderr, unless it comes
    // to listen on its VPN port.
    ::testing::AssertionResult start(const std::string& config, const E2eOptions& options = {}) {
        stop();
        dir_.write("server.toml", config);
        std::vector<std::string> args = {"-c", config_path()};
        if (!options.stealth.empty()) args.insert(args.end(), {"--stealth", options.stealth});
        std::vector<std::string> env = options.env;
        env.emplace_back("NO_COLOR=1");
        process_ = std::make_unique<ServerProcess>(args, &ns_, env, options.wrapper);
        if (process_->wait_for_line("VPN Traffic listening on")) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the server did not start listening:\n"
                                             << process_->stderr_text();
    }

    // Kills the process (SIGKILL) and waits for it.
    void stop() { process_.reset(); }

    // The running process; only after start().
    ServerProcess& process() { return *process_; }
    const NetNs& ns() const noexcept { return ns_; }
    const TempDir& dir() const noexcept { return dir_; }
    std::string config_path() const { return dir_.file("server.toml"); }

    // A connection to the VPN port from inside the namespace, every wait of
    // the client bounded by `timeout`.
    Result<TestClient> try_connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        auto client =
            ns_.run([port = vpn_port_, timeout] { return TestClient::connect("127.0.0.1", port, timeout); });
        if (!client) return fail("connect: {}", client.error().message());
        return client;
    }

    // The same with a finished handshake for `id`.
    Result<TestClient> try_session(const TestIdentity& id, Handshake mode = Handshake::Asymmetric,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        auto client = try_connect(timeout);
        if (!client) return client;
        auto response =
            mode == Handshake::Stealth ? client->handshake_stealth(id) : client->handshake_asymmetric(id);
        if (!response) return fail("handshake of {}: {}", id.peer_id, response.error().message());
        return client;
    }

    // try_connect and try_session for a test that cannot go on without
    // them: they throw std::runtime_error with the error's text.
    TestClient connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return value_or_throw(try_connect(timeout));
    }
    TestClient session(const TestIdentity& id, Handshake mode = Handshake::Asymmetric,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return value_or_throw(try_session(id, mode, timeout));
    }

    // One request to the control API on a fresh connection.
    std::optional<HttpAnswer> control(const std::string& method, const std::string& path,
                                      const std::string& body = "") const {
        return http_request(CONTROL_PORT, method, path, body, &ns_);
    }

private:
    static TestClient value_or_throw(Result<TestClient> client) {
        if (!client) throw std::runtime_error(client.error().message());
        return std::move(*client);
    }

    std::uint16_t vpn_port_;
    NetNs ns_;
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

// Names the instances of a parameterised test after the `name` of their
// case, as a table of cases gives it: the names gtest reports.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace velmora::test
