// Handshakes per second on one server thread, both modes, beside the crypto
// bound of one handshake (one Ed25519 verification, two X25519 operations),
// and the cost of connections refused before the identity checks.
//
// The server is one io_context on one thread; clients on other threads send
// pre-built first flights and read the answer. The server accepts a flight
// once only, so each batch's flights are signed between the batches, outside
// the timing, and the clients' own crypto stays out of the figure.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "connection/handshake.hpp"
#include "support/test_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace velmora;
using namespace velmora::test;

// The public-key work of one handshake.
struct CryptoWork {
    TestIdentity id = TestIdentity::generate("bench");
    Ephemeral client = Ephemeral::generate();
    Bytes message = Bytes(104, 7);
    std::array<std::uint8_t, SIGNATURE_LEN> signature = id.sign(message);

    void once() {
        auto ok = verify_signature(id.public_key, message, signature);
        Key32 secret = generate_x25519_secret();
        PublicKey32 pub = x25519_public_key(secret);
        Key32 shared = x25519_shared_secret(secret, client.public_key);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(pub);
        benchmark::DoNotOptimize(shared);
    }

    // Bound work done in about `seconds` from now: handshakes' worth of
    // crypto and the seconds it took.
    std::pair<double, double> run_for(double seconds) {
        const auto start = std::chrono::steady_clock::now();
        int n = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            for (int i = 0; i < 16; ++i) once();
            n += 16;
        }
        return {n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
};

void BM_CryptoBound(benchmark::State& state) {
    CryptoWork work;
    for (auto _ : state) work.once();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CryptoBound);

Config config_with(std::vector<PeerConfig> peers) {
    Config config;
    config.network.mtu = 1400;
    config.peers = std::move(peers);
    return config;
}

// One server thread accepting and running handshakes until stopped.
class Server {
public:
    Server(bool stealth, std::vector<PeerConfig> peers)
        : settings_{stealth ? std::optional<std::string>("127.0.0.1:9") : std::nullopt,
                    make_config_snapshot(config_with(std::move(peers))), std::make_shared<ReplayGuard>()},
          work_(asio::make_work_guard(io_)),
          acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acceptor_.listen(4096);
        // Accepts as the server does: accept4 with the peer's address and
        // non-blocking mode in the one call, every waiting connection per
        // readiness.
        auto loop = [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                for (;;) {
                    sockaddr_storage address{};
                    socklen_t length = sizeof address;
                    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address),
                                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    tcp::endpoint peer;
                    std::memcpy(peer.data(), &address, length);
                    peer.resize(length);
                    tcp::socket socket(io_);
                    socket.assign(peer.protocol(), fd);
                    socket.set_option(tcp::no_delay(true));
                    auto one = [this, s = std::move(socket), peer]() mutable -> asio::awaitable<void> {
                        Connection c(std::move(s), peer);
                        auto r = co_await run_handshake(c, settings_);
                        benchmark::DoNotOptimize(r);
                    };
                    asio::co_spawn(io_, std::move(one), asio::detached);
                }
            }
        };
        asio::co_spawn(io_, std::move(loop), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        pthread_setname_np(thread_.native_handle(), "hs-server");  // for per-thread profiles
    }
    ~Server() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // CPU seconds the server thread has used: on a shared machine the wall
    // clock also counts time the thread spent waiting for a core.
    double cpu_seconds() {
        clockid_t clock;
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        timespec ts{};
        clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

private:
    ConnectionSettings settings_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

enum class Flight { Asymmetric, Stealth, BadTypeByte, WrongRecordType, UnknownPeer };

bool is_stealth(Flight kind) { return kind == Flight::Stealth || kind == Flight::WrongRecordType; }
bool is_answered(Flight kind) { return kind == Flight::Asymmetric || kind == Flight::Stealth; }

// One first flight of `kind` from `id`, with an ephemeral key of its own.
Bytes make_flight(Flight kind, const TestIdentity& id, const TestIdentity& ghost) {
    const Ephemeral e = Ephemeral::generate();
    const std::uint64_t now = unix_now();
    switch (kind) {
        case Flight::Asymmetric:
            return wire_frame(PacketType::ClientHello, client_hello_payload(id, e.public_key, now), false);
        case Flight::Stealth: {
            Bytes flight = tls_client_hello_record(e.public_key, {});
            Bytes identity = sealed_identity_record(e.public_key, pre_auth_identity(id, e.public_key, now));
            flight.insert(flight.end(), identity.begin(), identity.end());
            return flight;
        }
        case Flight::BadTypeByte:
            return Bytes{0, 0, 0, 1, 9};
        case Flight::WrongRecordType:
            return Bytes{0x17, 3, 3, 0, 1, 0};
        case Flight::UnknownPeer:
            return wire_frame(PacketType::ClientHello, client_hello_payload(ghost, e.public_key, now), false);
    }
    return {};
}

// Runs one connection per flight from `threads` client threads; each sends
// its flight and waits for the server's answer or close.
void run_clients(std::uint16_t port, const std::vector<Bytes>& flights, bool expect_answer, bool stealth,
                 int threads) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < flights.size(); i = next++) {
                auto client = TestClient::connect("127.0.0.1", port);
                if (!client) std::abort();
                if (!client->send_raw(flights[i])) std::abort();
                // Wait for the answer without sleeping: on loopback the server's
                // send runs the client's receive path, and waking a sleeping
                // client would be charged to the server thread.
                char probe;
                while (::recv(client->fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
                }
                if (expect_answer) {
                    if (stealth && !client->recv_exact(79)) std::abort();
                    client->set_stealth(stealth);
                    if (!client->recv_frame()) std::abort();
                } else {
                    (void)client->recv_until_eof();
                }
                // Reset instead of a clean close: no TIME_WAIT, so the loopback
                // ports last the whole run.
                linger reset{1, 0};
                ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            }
        });
    }
    for (auto& th : pool) th.join();
}

void BM_Handshake(benchmark::State& state) {
    const auto kind = static_cast<Flight>(state.range(0));
    const TestIdentity id = TestIdentity::generate("bench");
    const TestIdentity ghost = TestIdentity::generate("ghost");
    std::vector<PeerConfig> peers;
    peers.push_back(PeerConfig{
        "bench", std::nullopt, id.public_key_hex(), IpAddress::v4({10, 8, 0, 2}), true, {"10.8.0.0/24"}});
    const bool stealth = is_stealth(kind);
    Server server(stealth, peers);
    CryptoWork work;
    constexpr int batch = 512;
    std::vector<Bytes> flights(batch);
    const auto sign_batch = [&] {
        for (Bytes& flight : flights) flight = make_flight(kind, id, ghost);
    };
    sign_batch();
    // The bound is measured in slices between the batches (outside the
    // timing), so that both figures see the same moments of a machine whose
    // speed drifts.
    double bound_work = 0;
    double bound_seconds = 0;
    double server_cpu = 0;
    for (auto _ : state) {
        const double cpu_before = server.cpu_seconds();
        run_clients(server.port(), flights, is_answered(kind), stealth, 6);
        server_cpu += server.cpu_seconds() - cpu_before;
        state.PauseTiming();
        const auto [done, seconds] = work.run_for(0.03);
        bound_work += done;
        bound_seconds += seconds;
        sign_batch();
        state.ResumeTiming();
    }
    const double bound = bound_work / bound_seconds;
    const double handshakes = static_cast<double>(state.iterations() * batch);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["per_server_cpu_s"] = handshakes / server_cpu;
    // Share of the crypto bound measured around this run (1.0 = the bound).
    state.counters["of_bound"] = handshakes / server_cpu / bound;
}
BENCHMARK(BM_Handshake)
    ->ArgName("flight")
    ->Arg(static_cast<int>(Flight::Asymmetric))
    ->Arg(static_cast<int>(Flight::Stealth))
    ->Arg(static_cast<int>(Flight::BadTypeByte))
    ->Arg(static_cast<int>(Flight::WrongRecordType))
    ->Arg(static_cast<int>(Flight::UnknownPeer))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
