// The configuration model and its reading from TOML text.
//
// A `Config` is a plain value: copies are deep and share nothing, so the
// snapshot that connections share (config/snapshot.hpp) never changes when
// /reload or /sync replaces the running configuration. `parse_config` is a
// pure function of the text: it reads no file, resolves no key-file
// reference and never yields a partial `Config`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

// The `server` table.
struct ServerConfig {
    std::string listen_addr = "0.0.0.0";
    std::uint16_t listen_port = 443;
    std::uint64_t keepalive_interval = 30;
    std::optional<std::string> private_key;   // key text, or a file:// reference before loading
    std::optional<std::string> identity_key;  // as private_key
    std::optional<std::string> public_addr;
    std::optional<std::uint16_t> public_port;
    std::vector<IpAddress> fallbacks;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// The `network` table.
struct NetworkConfig {
    std::string tun_name = "tun0";
    IpAddress server_ip = IpAddress::v4({10, 10, 0, 1});
    IpAddress netmask = IpAddress::v4({255, 255, 255, 0});
    std::uint64_t mtu = 1300;
    std::vector<IpAddress> dns;

    friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// One element of `stealth.map`.
struct StealthMap {
    std::uint16_t listen = 0;
    std::string target;  // host and port

    friend bool operator==(const StealthMap&, const StealthMap&) = default;
};

// The `stealth` table.
struct StealthConfig {
    bool enabled = false;
    std::optional<std::string> camouflage;  // host and port of the camouflage target
    std::vector<StealthMap> map;

    friend bool operator==(const StealthConfig&, const StealthConfig&) = default;
};

// One element of `peers`.
struct PeerConfig {
    std::string peer_id;
    std::optional<std::string> tenant;
    std::string public_key;  // hex text of the Ed25519 key, judged only by the handshake
    IpAddress ip_address;    // the peer's tunnel address
    bool enabled = true;
    std::vector<std::string> allowed_routes;  // address/prefix texts

    friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// The whole configuration document.
struct Config {
    ServerConfig server;
    NetworkConfig network;
    StealthConfig stealth;
    std::vector<PeerConfig> peers;

    friend bool operator==(const Config&, const Config&) = default;
};

// Reads a whole TOML document. A refusal's message is the positioned
// five-line text of the TOML reader (line, gutter, source line, carets, message).
Result<Config> parse_config(std::string_view text);

// A deep copy of the peer list, in the same order.
std::vector<PeerConfig> clone_peers(const std::vector<PeerConfig>& peers);

}  // namespace velmora
