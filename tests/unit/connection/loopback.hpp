// A loopback server for the connection tests: an io_context on its own
// thread and a listener on 127.0.0.1; serve() accepts one connection and runs
// a coroutine on it, handing its result back through a future.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "connection/connection.hpp"

namespace velmora::test {

namespace asio = boost::asio;
using asio::ip::tcp;

class Loopback {
public:
    Loopback()
        : work_(asio::make_work_guard(io_)),
          acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Loopback() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    asio::io_context& io() { return io_; }

    // Accepts the next connection and runs `fn(Connection&)` (a coroutine
    // returning awaitable<T>) on it; the connection is dropped, closing the
    // socket, when fn's awaitable completes.
    template <class F>
    auto serve(F fn) {
        using Awaitable = std::invoke_result_t<F&, Connection&>;
        using T = typename Awaitable::value_type;
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto body = [this, promise, fn = std::move(fn)]() mutable -> asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // the future then reports a broken promise
            socket.set_option(tcp::no_delay(true));
            auto peer = socket.remote_endpoint();
            Connection connection(std::move(socket), peer);
            promise->set_value(co_await fn(connection));
        };
        asio::co_spawn(io_, std::move(body), asio::detached);
        return future;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Waits for a served result, failing the test after `limit`.
template <class T>
T take(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "server side did not finish in time";
        std::abort();  // the io thread still holds references into this test
    }
    return future.get();
}

}  // namespace velmora::test
