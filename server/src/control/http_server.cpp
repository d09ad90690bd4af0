// HTTP/1.1 framing of the control API on Boost.Beast: the accept loop of the
// control listener and one coroutine per HTTP connection.
//
// Each request: header -> route match (404/405 answered here) -> for a route
// that takes a body, the body buffered within CONTROL_BODY_LIMIT and checked
// for UTF-8 -> handler -> answer with Date and Content-Length. A route that
// ignores its body answers first and reads the body afterwards, so a body
// that never comes delays nothing.
//
// Each connection holds a descriptor, so there are at most
// control_connection_limit() of them (further clients wait in the listen
// backlog), and one on which nothing moves for CONTROL_IDLE_TIMEOUT, or whose
// request or answer takes longer than CONTROL_REQUEST_TIME_LIMIT, is closed.
// A request cut off that way is logged and, where it can be, answered 408;
// an idle connection between requests is simply closed.
// This is the only file that includes Beast: it is slow to compile.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "control/control.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "runtime/deadline.hpp"
#include "velmora/text.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// Bytes read and discarded before closing a connection whose request we
// refused mid-body, so the client sees the answer instead of a reset.
constexpr std::size_t LINGER_DRAIN_LIMIT = 4 * CONTROL_BODY_LIMIT;

std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                       months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool is_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

// The time limits of one connection: CONTROL_IDLE_TIMEOUT for each read or
// write, and an end for the whole transfer it belongs to (one request read,
// one answer written). Beast's own stream timeout closes the socket when it
// fires; this one only cancels what is pending, so that a request cut off
// can still be answered.
class Deadline {
public:
    explicit Deadline(tcp::socket& socket) : limit_(deadline_on(socket)) {}

    // A new transfer, which must be over within `limit` from now.
    void start(std::chrono::steady_clock::duration limit) { end_ = std::chrono::steady_clock::now() + limit; }

    // Before each read or write: the idle limit counts from here, but never
    // past the end of the transfer.
    void arm() { limit_.arm_at(std::min(std::chrono::steady_clock::now() + CONTROL_IDLE_TIMEOUT, end_)); }

    // After the read or write, with its result: timed_out when the limit
    // passed and cut it off. Bytes that came in time win over the limit.
    error_code disarm(error_code ec) {
        if (limit_.disarm() && ec) return asio::error::timed_out;
        return ec;
    }

private:
    SocketDeadline limit_;
    std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::time_point::max();
};

// One HTTP connection. `deadline` comes after the socket that it cancels,
// so that it is destroyed first.
struct HttpConnection {
    explicit HttpConnection(tcp::socket s) : socket(std::move(s)), deadline(socket) {
        error_code ignored;
        peer = format_endpoint(socket.remote_endpoint(ignored));
    }
    tcp::socket socket;
    Deadline deadline;
    beast::flat_buffer buffer;
    std::string peer;
};

// Logged for a request that its client stopped sending, or whose answer it
// stopped taking, before the exchange was over: a failed request, so ERROR.
void log_timeout(const HttpConnection& connection) {
    VLOG_ERROR(log::SERVER, "Control API request from {} timed out", connection.peer);
}

// The answer to a request cut off by a time limit; the connection closes after it.
HttpResponse request_timeout_answer(const HttpConnection& connection) {
    log_timeout(connection);
    return HttpResponse{408, {}, {}, {}};
}

using Parser = http::request_parser<http::buffer_body>;

// One step of the parser: the next piece of the request, read within the
// idle limit. Beast gives the parser the header only once it is whole, so
// the header, which clients send at once, is one step; the body comes in as
// many steps as it arrives in.
awaitable<error_code> read_step(HttpConnection& connection, Parser& parser) {
    connection.deadline.arm();
    auto [ec, n] = co_await http::async_read_some(connection.socket, connection.buffer, parser, use_tuple);
    co_return connection.deadline.disarm(ec);
}

awaitable<error_code> read_header(HttpConnection& connection, Parser& parser) {
    while (!parser.is_header_done()) {
        error_code ec = co_await read_step(connection, parser);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

// Reads the rest of the body. With `keep`, appends it to *text and stops
// with body_limit once more than `limit` bytes have come.
awaitable<error_code> read_body(HttpConnection& connection, Parser& parser, std::string* text,
                                std::size_t limit) {
    char chunk[16384];
    std::size_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        error_code ec = co_await read_step(connection, parser);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return ec;
        std::size_t got = sizeof chunk - parser.get().body().size;
        total += got;
        if (total > limit) co_return http::error::body_limit;
        if (text) text->append(chunk, got);
    }
    co_return error_code{};
}

// Closes after an answer that left request bytes unread: our side is shut
// for sending, then the rest is read and dropped (bounded in bytes and
// time) until the client closes.
awaitable<void> linger_close(HttpConnection& connection) {
    error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.deadline.start(CONTROL_IDLE_TIMEOUT);
    char sink[16384];
    std::size_t total = 0;
    while (total < LINGER_DRAIN_LIMIT) {
        connection.deadline.arm();
        auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(sink), use_tuple);
        if (connection.deadline.disarm(ec)) break;
        total += n;
    }
    connection.socket.close(ignored);
}

// Writes the message, or with `header_only` its header, one step at a time
// within the idle limit: a client that never reads its answer would hold the
// connection. The caller starts the transfer.
template <class Body>
awaitable<error_code> write_message(HttpConnection& connection, http::response<Body>& message,
                                    bool header_only) {
    http::response_serializer<Body> serializer{message};
    serializer.split(header_only);
    while (header_only ? !serializer.is_header_done() : !serializer.is_done()) {
        connection.deadline.arm();
        auto [ec, n] = co_await http::async_write_some(connection.socket, serializer, use_tuple);
        ec = connection.deadline.disarm(ec);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

awaitable<error_code> write_response(HttpConnection& connection, const HttpResponse& answer, unsigned version,
                                     bool head, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    res.set(http::field::date, http_date());
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) res.set(http::field::allow, answer.allow);
    res.body() = answer.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    connection.deadline.start(CONTROL_REQUEST_TIME_LIMIT);
    // For HEAD: the same header as for GET, Content-Length included, and no body.
    error_code ec = co_await write_message(connection, res, head);
    co_return ec;
}

struct Outcome {
    HttpResponse answer;
    bool linger = false;           // request bytes may still be on their way: close after answering
    bool drop = false;             // the connection broke: nobody to answer
    bool read_body_after = false;  // an ignored body is still to come: read it after answering
    bool timed_out = false;        // the request was cut off by a time limit (and logged)
};

// Everything between a parsed header and the answer.
awaitable<Outcome> answer_request(HttpConnection& connection, Parser& parser, const ControlRouter& router) {
    auto& request = parser.get();
    const bool expects_continue = beast::iequals(request[http::field::expect], "100-continue");
    ControlRouter::Match match = router.match(request.method_string(), request.target());
    Outcome outcome;

    if (!match.route || match.route->body == BodyUse::Ignore) {
        // The body plays no part in the answer, so nothing waits for it: a
        // client that declares one and never sends it is answered all the same.
        if (!parser.is_done()) {
            // One that waits for us before it sends the body: answer without it, then close.
            if (expects_continue)
                outcome.linger = true;
            else
                outcome.read_body_after = true;
        }
        if (!match.route) {
            outcome.answer = std::move(match.refusal);
            co_return outcome;
        }
        // The request is complete for this route: its handler may wait (for
        // the Config lock) as long as it needs, as no limit is armed.
        std::string no_body;
        auto call = router.call(*match.route, std::move(no_body));
        HttpResponse answer = co_await std::move(call);
        outcome.answer = std::move(answer);
        co_return outcome;
    }

    std::string body;
    error_code ec;
    auto declared = parser.content_length();
    if (declared && *declared > CONTROL_BODY_LIMIT) {
        ec = http::error::body_limit;
    } else {
        if (expects_continue && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, request.version()};
            error_code write_error = co_await write_message(connection, go_on, false);
            if (write_error) {
                if (write_error == asio::error::timed_out) log_timeout(connection);
                outcome.drop = true;
                co_return outcome;
            }
        }
        ec = co_await read_body(connection, parser, &body, CONTROL_BODY_LIMIT);
    }
    if (ec == asio::error::timed_out) {
        outcome.answer = request_timeout_answer(connection);
        outcome.timed_out = true;
        outcome.linger = true;
        co_return outcome;
    }
    if (ec == http::error::body_limit) {
        outcome.answer = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
        outcome.linger = true;
        co_return outcome;
    }
    if (ec) {
        outcome.answer =
            HttpResponse::text(400, fmt::format("Failed to buffer the request body: {}", ec.message()));
        outcome.linger = true;
        co_return outcome;
    }
    if (auto bad = utf8_error(body)) {
        outcome.answer =
            HttpResponse::text(400, fmt::format("Request body didn't contain valid UTF-8: {}", *bad));
        co_return outcome;
    }
    auto call = router.call(*match.route, std::move(body));
    HttpResponse answer = co_await std::move(call);
    outcome.answer = std::move(answer);
    co_return outcome;
}

awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const ControlRouter> router) {
    HttpConnection connection(std::move(socket));
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // limits are per route, in answer_request

        // From here until the whole request has come, header and body.
        connection.deadline.start(CONTROL_REQUEST_TIME_LIMIT);
        error_code read_error = co_await read_header(connection, parser);
        if (read_error) {
            // A malformed request gets an answer, and so does one cut off by
            // the time limit; a connection that broke, ended or stayed idle
            // between requests gets nothing.
            const bool malformed =
                read_error.category() == http::make_error_code(http::error::bad_target).category() &&
                read_error != http::error::end_of_stream && read_error != http::error::partial_message;
            const bool cut_off =
                read_error == asio::error::timed_out && (connection.buffer.size() > 0 || parser.got_some());
            if (malformed || cut_off) {
                HttpResponse refusal{read_error == http::error::header_limit ? 431u : 400u, {}, {}, {}};
                if (cut_off) refusal = request_timeout_answer(connection);
                error_code ignored = co_await write_response(connection, refusal, 11, false, false);
                (void)ignored;
                co_await linger_close(connection);
            }
            co_return;
        }

        const unsigned version = parser.get().version();
        const bool head = parser.get().method() == http::verb::head;
        bool keep_alive = parser.get().keep_alive();

        Outcome outcome = co_await answer_request(connection, parser, *router);
        if (outcome.drop) co_return;
        if (outcome.linger) keep_alive = false;
        error_code written = co_await write_response(connection, outcome.answer, version, head, keep_alive);
        if (written) {
            if (written == asio::error::timed_out && !outcome.timed_out) log_timeout(connection);
            co_return;
        }
        if (outcome.linger) {
            co_await linger_close(connection);
            co_return;
        }
        if (outcome.read_body_after) {
            // Skipped before the next request, within the same limits as a
            // request; the answer is out, so a body that stops is no news.
            connection.deadline.start(CONTROL_REQUEST_TIME_LIMIT);
            error_code skipped = co_await read_body(connection, parser, nullptr, SIZE_MAX);
            if (skipped) co_return;
        }
        if (!keep_alive) {
            error_code ignored;
            connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Connections being served; touched only on the accept loop's executor,
// where every connection task runs.
struct ConnectionSlots {
    explicit ConnectionSlots(const asio::any_io_executor& executor) : freed(executor) {}
    std::size_t open = 0;
    asio::steady_timer freed;  // its wait is cancelled when a connection ends
};

}  // namespace

std::size_t control_connection_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return CONTROL_CONNECTIONS_MAX;
    return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 16, 1, CONTROL_CONNECTIONS_MAX));
}

awaitable<void> control_server_task(tcp::acceptor listener, std::shared_ptr<const ControlRouter> router) {
    auto executor = co_await asio::this_coro::executor;
    const std::size_t limit = control_connection_limit();
    auto slots = std::make_shared<ConnectionSlots>(executor);
    for (;;) {
        while (slots->open >= limit) {
            slots->freed.expires_at(asio::steady_timer::time_point::max());
            auto [cancelled] = co_await slots->freed.async_wait(use_tuple);
            (void)cancelled;
        }
        auto [ec, socket] = co_await listener.async_accept(use_tuple);
        if (ec) {
            if (is_connection_error(ec)) continue;
            VLOG_ERROR(log::SERVER, "accept error: {}", system_error_text(ec));
            asio::steady_timer pause(listener.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        ++slots->open;
        asio::co_spawn(executor, serve_http_connection(std::move(socket), router),
                       [slots](const std::exception_ptr&) {
                           --slots->open;
                           slots->freed.cancel();
                       });
    }
}

}  // namespace velmora
