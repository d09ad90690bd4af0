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
// backlog), and one that does not deliver a whole request, or take its
// answer, within CONTROL_REQUEST_TIMEOUT is closed.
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "control/control.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "velmora/text.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Stream = beast::tcp_stream;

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

using Parser = http::request_parser<http::buffer_body>;

// Reads the rest of the body. With `keep`, appends it to *text and stops
// with body_limit once more than `limit` bytes have come.
awaitable<boost::system::error_code> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                               std::string* text, std::size_t limit) {
    char chunk[16384];
    std::size_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return ec;
        std::size_t got = sizeof chunk - parser.get().body().size;
        total += got;
        if (total > limit) co_return http::error::body_limit;
        if (text) text->append(chunk, got);
    }
    co_return boost::system::error_code{};
}

// Closes after an answer that left request bytes unread: our side is shut
// for sending, then the rest is read and dropped (bounded in bytes and
// time) until the client closes.
awaitable<void> linger_close(Stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(CONTROL_REQUEST_TIMEOUT);
    char sink[16384];
    std::size_t total = 0;
    while (total < LINGER_DRAIN_LIMIT) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        total += n;
    }
    stream.close();
}

// Within the time limit: a client that never reads its answer would hold the connection.
awaitable<boost::system::error_code> write_response(Stream& stream, const HttpResponse& answer,
                                                    unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    res.set(http::field::date, http_date());
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) res.set(http::field::allow, answer.allow);
    res.body() = answer.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(CONTROL_REQUEST_TIMEOUT);
    if (head) {
        // Same header as for GET, Content-Length included, and no body.
        http::response_serializer<http::string_body> serializer{res};
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    co_return ec;
}

struct Outcome {
    HttpResponse answer;
    bool linger = false;           // request bytes may still be on their way: close after answering
    bool drop = false;             // the connection broke: nobody to answer
    bool read_body_after = false;  // an ignored body is still to come: read it after answering
};

// Everything between a parsed header and the answer. Written without
// temporaries or declarations around co_await: g++ 12 mis-destroys those.
awaitable<Outcome> answer_request(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                  const ControlRouter& router) {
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
        // the Config lock) as long as it needs.
        stream.expires_never();
        std::string no_body;
        auto call = router.call(*match.route, std::move(no_body));
        HttpResponse answer = co_await std::move(call);
        outcome.answer = std::move(answer);
        co_return outcome;
    }

    std::string body;
    boost::system::error_code ec;
    auto declared = parser.content_length();
    if (declared && *declared > CONTROL_BODY_LIMIT) {
        ec = http::error::body_limit;
    } else {
        if (expects_continue && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, request.version()};
            auto [write_error, n] = co_await http::async_write(stream, go_on, use_tuple);
            if (write_error) {
                outcome.drop = true;
                co_return outcome;
            }
        }
        ec = co_await read_body(stream, buffer, parser, &body, CONTROL_BODY_LIMIT);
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
    stream.expires_never();
    auto call = router.call(*match.route, std::move(body));
    HttpResponse answer = co_await std::move(call);
    outcome.answer = std::move(answer);
    co_return outcome;
}

awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const ControlRouter> router) {
    Stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // limits are per route, in answer_request

        // From here until the whole request has come, header and body.
        stream.expires_after(CONTROL_REQUEST_TIMEOUT);
        auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (read_error) {
            // A malformed request gets an answer; a connection that broke or ended gets nothing.
            const bool malformed =
                read_error.category() == http::make_error_code(http::error::bad_target).category() &&
                read_error != http::error::end_of_stream && read_error != http::error::partial_message;
            if (malformed) {
                HttpResponse refusal{read_error == http::error::header_limit ? 431u : 400u, {}, {}, {}};
                boost::system::error_code ignored =
                    co_await write_response(stream, refusal, 11, false, false);
                (void)ignored;
                co_await linger_close(stream);
            }
            co_return;
        }

        const unsigned version = parser.get().version();
        const bool head = parser.get().method() == http::verb::head;
        bool keep_alive = parser.get().keep_alive();

        Outcome outcome = co_await answer_request(stream, buffer, parser, *router);
        if (outcome.drop) co_return;
        if (outcome.linger) keep_alive = false;
        boost::system::error_code written =
            co_await write_response(stream, outcome.answer, version, head, keep_alive);
        if (written) co_return;
        if (outcome.linger) {
            co_await linger_close(stream);
            co_return;
        }
        if (outcome.read_body_after) {
            // Skipped before the next request, within the same limit as a request.
            stream.expires_after(CONTROL_REQUEST_TIMEOUT);
            boost::system::error_code skipped = co_await read_body(stream, buffer, parser, nullptr, SIZE_MAX);
            if (skipped) co_return;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
