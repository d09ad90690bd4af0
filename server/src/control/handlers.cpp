// The five control API handlers and the router that leads to them.
//
// Lock order, everywhere: the SessionMap mutex is only ever held for one copy
// or one batch of removals and never across a co_await; /status and /peers take
// it (and release it) before the Config read lock; /sync takes its own
// ordering lock, then the Config write lock, then the mutex.
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/load.hpp"
#include "control/control.hpp"
#include "log/log.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Peer ids and addresses are UTF-8 already; the config path comes from the
// command line and may not be, so bad bytes become U+FFFD instead of failing.
std::string to_json_text(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

awaitable<HttpResponse> status_handler(SharedAppState state) {
    std::vector<std::string> connected_ips;
    const std::vector<IpAddress> connected = state->sessions->addresses();
    const std::size_t connected_peers = connected.size();
    connected_ips.reserve(connected_peers);
    for (const auto& address : connected) connected_ips.push_back(address.to_string());

    auto elapsed = std::chrono::steady_clock::now() - state->start_time;
    std::uint64_t uptime_seconds =
        elapsed.count() > 0
            ? static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(elapsed).count())
            : 0;

    std::string public_endpoint;
    {
        auto running = co_await state->shared_config->read();
        const ServerConfig& server = (*running)->config().server;
        public_endpoint = server.public_addr ? *server.public_addr : std::string("0.0.0.0");
        public_endpoint += ':';
        public_endpoint += std::to_string(server.public_port ? *server.public_port : server.listen_port);
    }

    json doc = json::object();
    doc["config_path"] = state->config_path;
    doc["connected_ips"] = std::move(connected_ips);
    doc["connected_peers"] = connected_peers;
    doc["public_endpoint"] = std::move(public_endpoint);
    doc["status"] = "online";
    doc["uptime_seconds"] = uptime_seconds;
    co_return HttpResponse{200, std::string(APPLICATION_JSON), to_json_text(doc), {}};
}

awaitable<HttpResponse> config_handler(SharedAppState state) {
    auto text = read_text_file(state->config_path);
    if (!text) {
        VLOG_ERROR(log::SERVER, "Failed to read config from {}: {}", state->config_path,
                   text.error().message());
        co_return HttpResponse::text(500, fmt::format("Failed to read config: {}", text.error().message()));
    }
    co_return HttpResponse::text(200, std::move(*text));
}

awaitable<HttpResponse> peers_handler(SharedAppState state) {
    std::vector<IpAddress> connected = state->sessions->addresses();

    json records = json::array();
    {
        auto running = co_await state->shared_config->read();
        for (const auto& peer : (*running)->config().peers) {
            bool is_connected =
                std::find(connected.begin(), connected.end(), peer.ip_address) != connected.end();
            json record = json::object();
            record["connected"] = is_connected;
            record["enabled"] = peer.enabled;
            record["ip_address"] = peer.ip_address.to_string();
            record["peer_id"] = peer.peer_id;
            records.push_back(std::move(record));
        }
    }
    co_return HttpResponse{200, std::string(APPLICATION_JSON), to_json_text(records), {}};
}

awaitable<HttpResponse> reload_handler(SharedAppState state) {
    VLOG_INFO(log::SERVER, "Reloading configuration from disk...");
    // Loaded before the write lock is asked for: readers go on meanwhile.
    auto loaded = load_config_file(state->config_path);
    if (!loaded) {
        VLOG_ERROR(log::SERVER, "Failed to reload configuration: {}", loaded.error().message());
        co_return HttpResponse::text(500, fmt::format("Reload failed: {}", loaded.error().message()));
    }

    // Built unlocked too: connections arriving meanwhile are not held up.
    SharedSnapshot snapshot = make_config_snapshot(std::move(*loaded));
    auto running = co_await state->shared_config->write();
    *running = std::move(snapshot);
    VLOG_INFO(log::SERVER, "✅ Configuration reloaded successfully. Peers: {}",
              (*running)->config().peers.size());
    co_return HttpResponse::text(200, "Reloaded");
}

awaitable<HttpResponse> sync_handler(SharedAppState state, std::string body) {
    VLOG_INFO(log::SERVER, "Syncing configuration from remote control...");
    auto parsed = parse_config(body);
    if (!parsed) {
        VLOG_ERROR(log::SERVER, "Sync failed: Invalid TOML received: {}", parsed.error().message());
        co_return HttpResponse::text(400, fmt::format("Invalid TOML: {}", parsed.error().message()));
    }

    // Without this, two syncs could save in one order and replace the running
    // Config in the other, leaving the file and the server disagreeing.
    auto in_order = co_await state->sync_order.write();

    if (auto saved = replace_file_contents(state->config_path, body); !saved) {
        VLOG_ERROR(log::SERVER, "Failed to save synced config to {}: {}", state->config_path,
                   saved.error().message());
        co_return HttpResponse::text(500, fmt::format("Save failed: {}", saved.error().message()));
    }

    const SharedSnapshot snapshot = make_config_snapshot(std::move(*parsed));
    const std::vector<PeerConfig>& peers = snapshot->config().peers;
    auto running = co_await state->shared_config->write();
    *running = snapshot;
    VLOG_INFO(log::SERVER, "✅ Configuration synced and reloaded. Peers: {}", peers.size());

    // Every live session of a peer that is no longer enabled with its
    // address ends both ways: its writer once its PacketQueue closes, its
    // reader at once, so the peer can no longer send inward. Also one whose
    // entry a newer session replaced, and one that registers later but took
    // its configuration before this point.
    state->sessions->apply_sync(EnabledPeers(peers), [](const IpAddress& address) {
        VLOG_INFO(log::SERVER, "Disconnecting peer at {} (disabled or removed)", address);
    });
    co_return HttpResponse::text(200, "Synced");
}

void ControlRouter::add_route(HttpMethod method, std::string path, BodyUse body, RouteHandler handler) {
    routes_.push_back(ControlRoute{method, std::move(path), body, std::move(handler)});
}

ControlRouter::Match ControlRouter::match(std::string_view method, std::string_view target) const {
    std::string_view path = target;
    if (!path.starts_with('/')) {
        // Absolute form ("http://host/status"): the path starts after the authority.
        auto scheme = path.find("://");
        if (scheme == std::string_view::npos) return {nullptr, HttpResponse{404, {}, {}, {}}};
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    path = path.substr(0, path.find('?'));

    for (const auto& route : routes_) {
        if (route.path != path) continue;
        bool allowed =
            route.method == HttpMethod::Get ? (method == "GET" || method == "HEAD") : method == "POST";
        if (allowed) return {&route, {}};
        return {nullptr, HttpResponse{405, {}, {}, route.method == HttpMethod::Get ? "GET,HEAD" : "POST"}};
    }
    return {nullptr, HttpResponse{404, {}, {}, {}}};
}

ControlRouter build_control_router(SharedAppState state) {
    ControlRouter router(std::move(state));
    router.add_route(HttpMethod::Get, "/status", BodyUse::Ignore,
                     [](SharedAppState s, const std::string&) { return status_handler(std::move(s)); });
    router.add_route(HttpMethod::Get, "/config", BodyUse::Ignore,
                     [](SharedAppState s, const std::string&) { return config_handler(std::move(s)); });
    router.add_route(HttpMethod::Post, "/reload", BodyUse::Ignore,
                     [](SharedAppState s, const std::string&) { return reload_handler(std::move(s)); });
    router.add_route(HttpMethod::Post, "/sync", BodyUse::Text, [](SharedAppState s, std::string body) {
        return sync_handler(std::move(s), std::move(body));
    });
    router.add_route(HttpMethod::Get, "/peers", BodyUse::Ignore,
                     [](SharedAppState s, const std::string&) { return peers_handler(std::move(s)); });
    return router;
}

}  // namespace velmora
