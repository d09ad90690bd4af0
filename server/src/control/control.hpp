// The internal HTTP control API: shared application state, the five route
// handlers, the router that maps method and path to them, and the task that
// serves the router on the control listener.
//
// The handlers and the router know nothing about HTTP framing; only
// http_server.cpp speaks HTTP (and is the one file that pulls in Beast).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/shared_config.hpp"
#include "runtime/rw_lock.hpp"
#include "session/session_map.hpp"
#include "velmora/error.hpp"

namespace velmora {

// Shared state of the control API, built once at start-up.
struct AppState {
    AppState(std::string config_path, std::chrono::steady_clock::time_point start_time,
             SharedConfig shared_config, SharedSessionMap sessions)
        : config_path(std::move(config_path)),
          start_time(start_time),
          shared_config(std::move(shared_config)),
          sessions(std::move(sessions)) {}

    const std::string config_path;
    const std::chrono::steady_clock::time_point start_time;
    const SharedConfig shared_config;
    const SharedSessionMap sessions;
    // Held by /sync from saving the file until the running Config is
    // replaced, so that concurrent syncs leave file and Config agreeing.
    AsyncRwLock<bool> sync_order{false};
};
using SharedAppState = std::shared_ptr<AppState>;

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

// Largest request body the router buffers for a route that takes one.
inline constexpr std::size_t CONTROL_BODY_LIMIT = 2'097'152;

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::string allow;  // empty: no Allow header

    static HttpResponse text(unsigned status, std::string body) {
        return {status, std::string(TEXT_PLAIN), std::move(body), {}};
    }
};

// Route handlers. Each takes the shared state; /sync also the body text.
boost::asio::awaitable<HttpResponse> status_handler(SharedAppState state);
boost::asio::awaitable<HttpResponse> config_handler(SharedAppState state);
boost::asio::awaitable<HttpResponse> peers_handler(SharedAppState state);
boost::asio::awaitable<HttpResponse> reload_handler(SharedAppState state);
boost::asio::awaitable<HttpResponse> sync_handler(SharedAppState state, std::string body);

enum class HttpMethod : std::uint8_t { Get, Post };

// What a route does with the request body.
enum class BodyUse : std::uint8_t {
    Ignore,  // read and thrown away
    Text,    // buffered up to CONTROL_BODY_LIMIT, must be UTF-8
};

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(SharedAppState, std::string)>;

struct ControlRoute {
    HttpMethod method;
    std::string path;
    BodyUse body;
    RouteHandler handler;
};

class ControlRouter {
public:
    explicit ControlRouter(SharedAppState state) : state_(std::move(state)) {}

    void add_route(HttpMethod method, std::string path, BodyUse body, RouteHandler handler);

    // Outcome of matching a request line: a route, or the 404/405 answer.
    struct Match {
        const ControlRoute* route = nullptr;
        HttpResponse refusal;  // when route is null
    };
    // `method` is the request's method token, `target` its request target;
    // matching is exact on the path, the query string is ignored.
    Match match(std::string_view method, std::string_view target) const;

    boost::asio::awaitable<HttpResponse> call(const ControlRoute& route, std::string body) const {
        return route.handler(state_, std::move(body));
    }

private:
    SharedAppState state_;
    std::vector<ControlRoute> routes_;
};

// The five routes: GET /status, GET /config, POST /reload, POST /sync, GET /peers.
ControlRouter build_control_router(SharedAppState state);

// A control connection on which nothing moves for this long, while the
// server waits for a request (header or body) or writes an answer, is
// closed: each one holds a descriptor and one of few connection slots. A
// client that keeps sending or reading is never cut off by this limit.
inline constexpr std::chrono::seconds CONTROL_IDLE_TIMEOUT{5};

// However steadily its bytes move, receiving one request or writing one
// answer may take at most this long: a client that trickles a byte every few
// seconds would otherwise hold its connection slot for hours. At this limit
// the largest body taken (CONTROL_BODY_LIMIT) still needs only about 18 KB/s.
inline constexpr std::chrono::seconds CONTROL_REQUEST_TIME_LIMIT{120};

// Control connections served at once: a sixteenth of the descriptor limit,
// at most CONTROL_CONNECTIONS_MAX and at least one, so that idle control
// clients can never take the descriptors that the tunnel needs.
inline constexpr std::size_t CONTROL_CONNECTIONS_MAX = 64;
std::size_t control_connection_limit();

// Serves the router on the listener until the process ends: one task per
// HTTP connection, up to control_connection_limit() at once (clients beyond
// that wait in the listen backlog); failed accepts are skipped or logged and
// retried.
boost::asio::awaitable<void> control_server_task(boost::asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<const ControlRouter> router);

// The event loop and thread that the control API runs on, apart from the
// runtime's loops, so that its file, parsing and document work never stalls
// tunnel traffic or accepting.
//
// Shutdown takes two steps because control tasks and runtime tasks wake
// each other through the Config lock: stop() (after the handler that is
// running) before the runtime's loops are destroyed, and destruction, which
// destroys the control tasks still pending, only once no runtime thread runs.
class ControlThread {
public:
    ControlThread();
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;
    ~ControlThread();

    // For the control listener and the control API task.
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    // Runs the loop on a new thread; fails when the system refuses one.
    Status start();
    // Stops the loop and joins the thread. Idempotent.
    void stop();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Replaces the file at `path` (following symbolic links) with `contents`
// without ever leaving it half-written: a new file in the same directory,
// written and flushed, with the old file's mode, owner and group, renamed over it.
// Where that new file cannot be made or cannot get the old one's owner or
// mode for want of rights, the file itself is truncated, written and
// flushed instead, which needs only the right to write it.
Status replace_file_contents(const std::string& path, std::string_view contents);

}  // namespace velmora
