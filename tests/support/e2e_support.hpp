// Shared pieces of the end-to-end tests: configuration text, a throw-away
// directory, a UDP echo service inside a namespace and raw IPv4 packets. The
// server runs inside the test's own namespace (VPN listener on 127.0.0.1 and
// control API on 127.0.0.1:3001 there), so tests never collide on ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netns.hpp"

namespace velmora::test {

// The server's TUN address in e2e_config, and the port of its control API
// (its default) inside its namespace.
inline constexpr const char* SERVER_IP = "10.77.0.1";
inline constexpr std::uint16_t CONTROL_PORT = 3001;

// A directory under /tmp removed (with its contents) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const noexcept { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    // The file's bytes; "" when it cannot be read.
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

struct E2ePeer {
    std::string peer_id;
    std::string public_key_hex;
    std::string ip_address;
    bool enabled = true;
};

// A configuration document: VPN listener on <listen_addr>:<vpn_port>, TUN
// 10.77.0.1/24 with the given MTU, the peers in order.
std::string e2e_config(std::uint16_t vpn_port, const std::vector<E2ePeer>& peers, std::uint32_t mtu = 1400,
                       const std::string& listen_addr = "127.0.0.1");

// A UDP echo service on a socket bound inside a namespace: a thread answers
// every datagram with the same bytes until destruction.
class UdpEcho {
public:
    // Binds `address`:`port` inside `netns`; throws on failure.
    UdpEcho(const NetNs& netns, const std::string& address, std::uint16_t port);
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A child process (a script, say) with its standard output and error going to
// one file; killed with SIGKILL on destruction if still running.
class ChildProcess {
public:
    // argv[0] is a path; `env` entries ("NAME=value") are added to ours.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& output_path);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const noexcept { return pid_; }
    std::string output() const;
    // Whether the output came to hold `text` within `timeout`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // The exit status (128 + signal when killed), nullopt if still running at the bound.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::string output_path_;
    std::optional<int> status_;
};

// IPv4 packets for traffic through the TUN interface (checksums filled in).
std::vector<std::uint8_t> icmp_echo_request(const std::string& source, const std::string& destination,
                                            std::uint16_t id, std::uint16_t sequence,
                                            const std::string& payload);
std::vector<std::uint8_t> udp_packet(const std::string& source, std::uint16_t source_port,
                                     const std::string& destination, std::uint16_t destination_port,
                                     const std::string& payload);

// What the tests check in a packet coming back through the tunnel.
struct ParsedPacket {
    bool ok = false;  // an IPv4 packet with a valid header checksum
    std::uint8_t protocol = 0;
    std::string source, destination;
    // ICMP: type, id, sequence; UDP: ports.
    std::uint8_t icmp_type = 0;
    std::uint16_t icmp_id = 0, icmp_sequence = 0;
    std::uint16_t source_port = 0, destination_port = 0;
    std::string payload;  // ICMP echo data or UDP data
};
ParsedPacket parse_packet(const std::vector<std::uint8_t>& packet);

}  // namespace velmora::test
