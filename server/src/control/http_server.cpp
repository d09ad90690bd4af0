// HTTP/1.1 framing of the control API on Boost.Beast: the accept loop of the
// control listener and one coroutine per HTTP connection.
//
// Each request: header -> route match (404/405 answered here) -> body (thrown
// away, or buffered within CONTROL_BODY_LIMIT and checked for UTF-8 for a
// route that takes it) -> handler -> answer with Date and Content-Length.
// This is the only file that includes Beast: it is slow to compile.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "control/control.hpp"
#include "log/log.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
awaitable<boost::system::error_code> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                               Parser& parser, std::string* text, std::size_t limit) {
    char chunk[16384];
    std::size_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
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
// for sending, then the rest is read and dropped (bounded) until the client closes.
awaitable<void> linger_close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[16384];
    std::size_t total = 0;
    while (total < LINGER_DRAIN_LIMIT) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        total += n;
    }
    socket.close(ignored);
}

awaitable<boost::system::error_code> write_response(tcp::socket& socket, const HttpResponse& answer,
                                                    unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    res.set(http::field::date, http_date());
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) res.set(http::field::allow, answer.allow);
    res.body() = answer.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) {
        // Same header as for GET, Content-Length included, and no body.
        http::response_serializer<http::string_body> serializer{res};
        auto [ec, n] = co_await http::async_write_header(socket, serializer, use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(socket, res, use_tuple);
    co_return ec;
}

struct Outcome {
    HttpResponse answer;
    bool linger = false;  // request bytes may still be on their way: close after answering
    bool drop = false;    // the connection broke: nobody to answer
};

// Everything between a parsed header and the answer. Written without
// temporaries or declarations around co_await: g++ 12 mis-destroys those.
awaitable<Outcome> answer_request(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                  const ControlRouter& router) {
    auto& request = parser.get();
    const bool expects_continue = beast::iequals(request[http::field::expect], "100-continue");
    ControlRouter::Match match = router.match(request.method_string(), request.target());
    Outcome outcome;

    if (!match.route || match.route->body == BodyUse::Ignore) {
        if (expects_continue && !parser.is_done()) {
            // The client waits for us before it sends the body: answer without it, then close.
            outcome.linger = true;
        } else {
            boost::system::error_code ec = co_await read_body(socket, buffer, parser, nullptr, SIZE_MAX);
            if (ec) {
                outcome.drop = true;
                co_return outcome;
            }
        }
        if (!match.route) {
            outcome.answer = std::move(match.refusal);
            co_return outcome;
        }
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
            auto [write_error, n] = co_await http::async_write(socket, go_on, use_tuple);
            if (write_error) {
                outcome.drop = true;
                co_return outcome;
            }
        }
        ec = co_await read_body(socket, buffer, parser, &body, CONTROL_BODY_LIMIT);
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
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // limits are per route, in answer_request

        auto [read_error, header_bytes] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
        if (read_error) {
            // A malformed request gets an answer; a connection that broke or ended gets nothing.
            const bool malformed =
                read_error.category() == http::make_error_code(http::error::bad_target).category() &&
                read_error != http::error::end_of_stream && read_error != http::error::partial_message;
            if (malformed) {
                HttpResponse refusal{read_error == http::error::header_limit ? 431u : 400u, {}, {}, {}};
                boost::system::error_code ignored =
                    co_await write_response(socket, refusal, 11, false, false);
                (void)ignored;
                co_await linger_close(socket);
            }
            co_return;
        }

        const unsigned version = parser.get().version();
        const bool head = parser.get().method() == http::verb::head;
        bool keep_alive = parser.get().keep_alive();

        Outcome outcome = co_await answer_request(socket, buffer, parser, *router);
        if (outcome.drop) co_return;
        if (outcome.linger) keep_alive = false;
        boost::system::error_code written =
            co_await write_response(socket, outcome.answer, version, head, keep_alive);
        if (written) co_return;
        if (outcome.linger) {
            co_await linger_close(socket);
            co_return;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace

awaitable<void> control_server_task(tcp::acceptor listener, std::shared_ptr<const ControlRouter> router) {
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(use_tuple);
        if (ec) {
            if (is_connection_error(ec)) continue;
            VLOG_ERROR(log::SERVER, "accept error: {}", system_error_text(ec));
            asio::steady_timer pause(listener.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_http_connection(std::move(socket), router), asio::detached);
    }
}

}  // namespace velmora
