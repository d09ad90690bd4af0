// velmora-soak-load: the load of the soak script. Not a product: it runs
// inside the server's network namespace and talks to it over loopback.
//
//   prepare --dir DIR --sessions N
//       writes DIR/server.toml (N + 1 peers sharing one key, 10.77.0.0/16;
//       the last one is reconnect's) and DIR/peer.key (that key's secret, hex)
//   run --dir DIR --seconds S --connections C --sessions N [--port P] [--control P]
//       holds C connections at once for S seconds:
//         N valid sessions (one thread each): ICMP echoes through the TUN
//           interface, a few in flight, every reply checked byte for byte;
//           protocol pings; each session reconnects every 10 s
//         the rest, in turn: garbage, a slow sender (one byte of a first
//           flight every 100 ms), a first flight abandoned halfway and held,
//           and one abandoned halfway and closed; each reconnects when done
//         /sync (the file's own text) and /reload, each every 100 ms
//       prints its figures as name=value lines; exits 1 on any lost or
//       corrupted packet, failed handshake, failed connect or control answer
//       other than 200
//   reconnect --dir DIR --sessions N --count R --server-pid PID [--port P] [--control P]
//       one peer authenticates R times in a row and closes none of its
//       connections until the end (but the oldest, beyond what its own
//       descriptor limit holds), while the other peers handshake and
//       /status is asked, each every 100 ms; prints one line with the
//       server's descriptors (from /proc/PID/fd) at the start, at their peak
//       and once the reconnections are over; exits 1 when those did not come
//       back near the start or any handshake or /status failed
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_support.hpp"
#include "support/fault_support.hpp"
#include "support/test_client.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SERVER_IP = "10.77.0.1";

struct Options {
    std::string dir;
    int seconds = 60;
    int connections = 1000;
    int sessions = 100;
    std::uint16_t port = 4433;
    std::uint16_t control = 3001;
    int reconnects = 20000;
    int server_pid = 0;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "velmora-soak-load: %s\n", message.c_str());
    std::exit(2);
}

std::string peer_address(int index) { return fmt::format("10.77.{}.{}", 1 + index / 250, 1 + index % 250); }

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
    return out;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void prepare(const Options& options) {
    test::TestIdentity id = test::TestIdentity::generate("soak");
    std::string config = fmt::format(
        "[server]\nlisten_addr = \"127.0.0.1\"\nlisten_port = {}\n\n[network]\nserver_ip = \"{}\"\n"
        "netmask = \"255.255.0.0\"\nmtu = 1400\n",
        options.port, SERVER_IP);
    for (int i = 0; i <= options.sessions; ++i)
        config += fmt::format("\n[[peers]]\npeer_id = \"soak{}\"\npublic_key = \"{}\"\nip_address = \"{}\"\n",
                              i, id.public_key_hex(), peer_address(i));
    std::ofstream(options.dir + "/server.toml", std::ios::binary) << config;
    std::ofstream(options.dir + "/peer.key") << hex(id.secret_key.data(), id.secret_key.size()) << "\n";
}

test::TestIdentity load_identity(const Options& options, int index) {
    std::string text = read_text(options.dir + "/peer.key");
    test::TestIdentity id;
    id.peer_id = "soak" + std::to_string(index);
    if (text.size() < 128) die("peer.key is too short");
    for (std::size_t i = 0; i < 64; ++i)
        id.secret_key[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    std::copy(id.secret_key.begin() + 32, id.secret_key.end(), id.public_key.begin());
    return id;
}

struct Figures {
    std::atomic<long> packets{0}, bytes{0}, pongs{0}, handshakes{0};
    std::atomic<long> lost{0}, corrupted{0}, failed_handshakes{0};
    std::atomic<long> garbage{0}, slow{0}, abandoned{0}, connect_failures{0};
    std::atomic<long> syncs{0}, reloads{0}, control_failures{0};
    std::mutex mutex;
    std::vector<std::string> first_errors;

    void note(const std::string& error) {
        std::lock_guard lock(mutex);
        if (first_errors.size() < 10) first_errors.push_back(error);
    }
};

// ---- valid sessions ------------------------------------------------------------

void run_session(const Options& options, int index, Clock::time_point end, Figures& figures) {
    const test::TestIdentity id = load_identity(options, index);
    const std::string address = peer_address(index);
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
    std::uniform_int_distribution<int> size(16, 1300);
    std::uint16_t sequence = 0;
    constexpr int window = 3;

    while (Clock::now() < end) {
        auto client = test::TestClient::connect("127.0.0.1", options.port, 10s);
        if (!client) {
            ++figures.connect_failures;
            figures.note(fmt::format("session {}: connect: {}", index, client.error().message()));
            std::this_thread::sleep_for(100ms);
            continue;
        }
        auto response = client->handshake_asymmetric(id);
        if (!response) {
            ++figures.failed_handshakes;
            figures.note(fmt::format("session {}: handshake: {}", index, response.error().message()));
            std::this_thread::sleep_for(100ms);
            continue;
        }
        ++figures.handshakes;
        const auto reconnect_at = std::min(end, Clock::now() + 10s);
        bool broken = false;
        for (int round = 0; !broken && Clock::now() < reconnect_at; ++round) {
            std::vector<std::string> sent;
            std::vector<std::uint16_t> sequences;
            for (int k = 0; k < window; ++k) {
                std::string payload(static_cast<std::size_t>(size(random)), '\0');
                for (char& ch : payload) ch = static_cast<char>(random());
                sequences.push_back(++sequence);
                if (!client->send_data(test::icmp_echo_request(
                        address, SERVER_IP, static_cast<std::uint16_t>(index), sequence, payload))) {
                    broken = true;
                    break;
                }
                sent.push_back(std::move(payload));
            }
            for (std::size_t k = 0; k < sent.size(); ++k) {
                auto reply = client->recv_data();
                if (!reply) {
                    figures.lost += static_cast<long>(sent.size() - k);
                    figures.note(fmt::format("session {}: reply to {}: {}", index, sequences[k],
                                             reply.error().message()));
                    broken = true;
                    break;
                }
                auto p = test::parse_packet(*reply);
                if (!p.ok || p.icmp_type != 0 || p.icmp_sequence != sequences[k] || p.payload != sent[k] ||
                    p.destination != address) {
                    ++figures.corrupted;
                    figures.note(fmt::format("session {}: reply to {} differs", index, sequences[k]));
                    broken = true;
                    break;
                }
                ++figures.packets;
                figures.bytes += static_cast<long>(reply->size());
            }
            if (!broken && round % 50 == 49) {
                if (!client->send_ping() || !client->recv_pong()) {
                    figures.note(fmt::format("session {}: no pong", index));
                    ++figures.lost;
                    broken = true;
                } else {
                    ++figures.pongs;
                }
            }
        }
    }
}

// ---- hostile connections -------------------------------------------------------

enum class Kind { Garbage, Slow, AbandonHold, AbandonClose };

struct Slot {
    Kind kind;
    int fd = -1;
    bool connecting = false;
    std::vector<std::uint8_t> bytes;  // what to send
    std::size_t sent = 0;
    Clock::time_point next_send{};  // slow: the next byte
    Clock::time_point give_up{};    // close it ourselves then
};

int start_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A real first flight of a peer the server does not know.
std::vector<std::uint8_t> first_flight() {
    static const test::TestIdentity stranger = test::TestIdentity::generate("stranger");
    auto ephemeral = test::Ephemeral::generate();
    return test::wire_frame(PacketType::ClientHello,
                            test::client_hello_payload(stranger, ephemeral.public_key, test::unix_now()),
                            false);
}

void begin(Slot& slot, const Options& options, std::mt19937& random, Figures& figures) {
    slot.fd = start_connect(options.port);
    if (slot.fd < 0) {
        ++figures.connect_failures;
        figures.note(std::string("hostile connect: ") + std::strerror(errno));
        slot.give_up = Clock::now() + 100ms;
        return;
    }
    slot.connecting = true;
    slot.sent = 0;
    const auto now = Clock::now();
    switch (slot.kind) {
        case Kind::Garbage: {
            slot.bytes.resize(std::uniform_int_distribution<std::size_t>(1, 2048)(random));
            for (auto& b : slot.bytes) b = static_cast<std::uint8_t>(random());
            slot.give_up = now + 5s;
            ++figures.garbage;
            break;
        }
        case Kind::Slow:
            slot.bytes = first_flight();
            slot.next_send = now;
            slot.give_up = now + 8s;
            ++figures.slow;
            break;
        case Kind::AbandonHold:
        case Kind::AbandonClose: {
            slot.bytes = first_flight();
            slot.bytes.resize(slot.bytes.size() / 2);
            slot.give_up =
                now + (slot.kind == Kind::AbandonHold
                           ? 6s
                           : std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
            ++figures.abandoned;
            break;
        }
    }
}

// Closes the slot's connection; the next one starts at once.
void finish(Slot& slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
    slot.give_up = Clock::now();
}

void run_hostile(const Options& options, int count, Clock::time_point end, Figures& figures) {
    std::mt19937 random(12345);
    std::vector<Slot> slots(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].kind = static_cast<Kind>(i % 4);
        begin(slots[i], options, random, figures);
    }
    std::vector<pollfd> fds(slots.size());
    while (Clock::now() < end) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            short events = 0;
            if (s.fd >= 0) {
                events = POLLIN;
                const bool wants_write =
                    s.connecting ||
                    (s.sent < s.bytes.size() && (s.kind != Kind::Slow || Clock::now() >= s.next_send));
                if (wants_write) events |= POLLOUT;
            }
            fds[i] = pollfd{s.fd, events, 0};
        }
        ::poll(fds.data(), fds.size(), 10);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.fd < 0) {
                if (now >= s.give_up) begin(s, options, random, figures);
                continue;
            }
            const short got = fds[i].revents;
            if (s.connecting && (got & (POLLOUT | POLLERR | POLLHUP))) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    ++figures.connect_failures;
                    figures.note(std::string("hostile connect: ") + std::strerror(error));
                    finish(s);
                    continue;
                }
                s.connecting = false;
            }
            if (got & POLLIN) {
                // The server answers none of these: it ends them (its handshake
                // refusal or its 3-second read limit). Whatever it says, we go again.
                char sink[4096];
                ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
                if (n <= 0) {
                    finish(s);
                    continue;
                }
            }
            if (!s.connecting && s.sent < s.bytes.size() && (got & POLLOUT)) {
                std::size_t want = s.kind == Kind::Slow ? 1 : s.bytes.size() - s.sent;
                if (s.kind != Kind::Slow || now >= s.next_send) {
                    ssize_t n = ::send(s.fd, s.bytes.data() + s.sent, want, MSG_NOSIGNAL);
                    if (n > 0) s.sent += static_cast<std::size_t>(n);
                    s.next_send = now + 100ms;
                }
            }
            if (now >= s.give_up) finish(s);
        }
    }
    for (Slot& s : slots) finish(s);
}

// ---- control API ---------------------------------------------------------------

// The status code of one request on a fresh connection, -1 without one.
int http_request(std::uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request =
            fmt::format(
                "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
                method, path, body.size()) +
            body;
        std::string_view rest(request);
        while (!rest.empty()) {
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        std::string answer;
        char chunk[1024];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::atoi(answer.c_str() + 9);
    }
    ::close(fd);
    return status;
}

void run_control(const Options& options, Clock::time_point end, Figures& figures) {
    const std::string body = read_text(options.dir + "/server.toml");
    auto next = Clock::now();
    while (Clock::now() < end) {
        next += 100ms;
        int synced = http_request(options.control, "POST", "/sync", body);
        int reloaded = http_request(options.control, "POST", "/reload", "");
        ++figures.syncs;
        ++figures.reloads;
        if (synced != 200 || reloaded != 200) {
            ++figures.control_failures;
            figures.note(fmt::format("control: /sync {} /reload {}", synced, reloaded));
        }
        std::this_thread::sleep_until(next);
    }
}

// ---- one peer reconnecting without closing ----------------------------------------

// Above the descriptors at the start, what the server may still hold once the
// reconnections are over: the live session, the one older session it keeps,
// a few on their way out and the other peers' handshake in progress.
constexpr int RECONNECT_SLACK = 16;

struct ReconnectFigures {
    std::atomic<long> others_ok{0}, others_tried{0}, status_ok{0}, status_tried{0};
    std::atomic<int> peak{0};
};

// A connection of `id` that has passed its handshake.
Result<test::TestClient> authenticated(const Options& options, const test::TestIdentity& id) {
    auto client = test::TestClient::connect("127.0.0.1", options.port, 5s);
    if (!client) return fail("connect: {}", client.error().message());
    auto response = client->handshake_asymmetric(id);
    if (!response) return fail(std::move(response.error()));
    return client;
}

// One handshake of every other peer in turn and one /status, every 100 ms
// until `done`.
void probe_others(const Options& options, const std::atomic<bool>& done, ReconnectFigures& figures,
                  Figures& errors) {
    for (int turn = 0; !done; ++turn) {
        const int index = turn % options.sessions;
        ++figures.others_tried;
        if (auto client = authenticated(options, load_identity(options, index)))
            ++figures.others_ok;
        else
            errors.note(fmt::format("handshake of soak{}: {}", index, client.error().message()));
        ++figures.status_tried;
        const int status = http_request(options.control, "GET", "/status", "");
        if (status == 200)
            ++figures.status_ok;
        else
            errors.note(fmt::format("/status: {}", status));
        std::this_thread::sleep_for(100ms);
    }
}

int reconnect(const Options& options) {
    if (options.server_pid <= 0) die("--server-pid is required");
    // Every connection stays open here until the end: this process needs a
    // descriptor for each. Where the hard limit cannot be raised (no
    // CAP_SYS_RESOURCE), the oldest connections beyond what it allows are
    // closed; the line says how many were held at most.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const auto wanted = static_cast<rlim_t>(options.reconnects) + 1024;
    if (limit.rlim_cur < wanted) {
        rlimit raised{wanted, std::max(limit.rlim_max, wanted)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = rlimit{limit.rlim_max, limit.rlim_max};
            (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1024 + 64) die(fmt::format("only {} descriptors allowed", limit.rlim_cur));
    const auto window = static_cast<std::size_t>(
        std::min<rlim_t>(limit.rlim_cur - 1024, static_cast<rlim_t>(options.reconnects)));

    const pid_t pid = options.server_pid;
    const test::TestIdentity id = load_identity(options, options.sessions);
    ReconnectFigures figures;
    Figures errors;
    const int start = test::open_descriptors(pid);
    figures.peak = start;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            figures.peak = std::max(figures.peak.load(), test::open_descriptors(pid));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread others([&] { probe_others(options, done, figures, errors); });

    // Only the descriptor of each connection is kept, not its client's
    // buffers; the oldest first.
    std::deque<int> held;
    std::size_t made = 0;
    const auto began = Clock::now();
    std::string failure;
    for (int i = 0; i < options.reconnects; ++i) {
        auto client = authenticated(options, id);
        if (!client) {
            failure = fmt::format("reconnection {}: {}", i, client.error().message());
            break;
        }
        if (held.size() == window) {
            ::close(held.front());
            held.pop_front();
        }
        const int fd = ::dup(client->fd());
        if (fd < 0) {
            failure = std::string("dup: ") + std::strerror(errno);
            break;
        }
        held.push_back(fd);
        ++made;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The server closes the older connections as the reader loops see their
    // revocation: a moment, bounded.
    int end = test::open_descriptors(pid);
    for (int i = 0; i < 100 && end > start + RECONNECT_SLACK; ++i) {
        std::this_thread::sleep_for(100ms);
        end = test::open_descriptors(pid);
    }
    done = true;
    others.join();
    sampler.join();
    for (int fd : held) ::close(fd);

    std::printf(
        "reconnect: %zu connections of one key (at most %zu held open), descriptors %d -> peak %d -> %d, "
        "other handshakes %ld/%ld, /status %ld/%ld, %.1f s\n",
        made, window, start, figures.peak.load(), end, figures.others_ok.load(), figures.others_tried.load(),
        figures.status_ok.load(), figures.status_tried.load(), seconds);
    if (!failure.empty()) std::printf("error: %s\n", failure.c_str());
    for (const auto& e : errors.first_errors) std::printf("error: %s\n", e.c_str());
    const bool ok = failure.empty() && start > 0 && end <= start + RECONNECT_SLACK &&
                    figures.others_tried > 0 && figures.others_ok == figures.others_tried &&
                    figures.status_ok == figures.status_tried;
    std::printf("result=%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--dir")
            options.dir = value;
        else if (name == "--seconds")
            options.seconds = std::stoi(value);
        else if (name == "--connections")
            options.connections = std::stoi(value);
        else if (name == "--sessions")
            options.sessions = std::stoi(value);
        else if (name == "--port")
            options.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (name == "--control")
            options.control = static_cast<std::uint16_t>(std::stoi(value));
        else if (name == "--count")
            options.reconnects = std::stoi(value);
        else if (name == "--server-pid")
            options.server_pid = std::stoi(value);
        else
            die("unknown option " + name);
    }
    if (options.dir.empty()) die("--dir is required");
    if (options.sessions < 1 || options.sessions > 60000 || options.sessions >= options.connections)
        die("--sessions must be at least 1 and fewer than --connections");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) die("usage: velmora-soak-load prepare|run --dir DIR ...");
    if (sodium_init() < 0) die("sodium_init failed");
    const std::string mode = argv[1];
    const Options options = parse(argc, argv);
    if (mode == "prepare") {
        prepare(options);
        return 0;
    }
    if (mode == "reconnect") return reconnect(options);
    if (mode != "run") die("unknown mode " + mode);

    Figures figures;
    const auto end = Clock::now() + std::chrono::seconds(options.seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.sessions; ++i)
        threads.emplace_back([&, i] { run_session(options, i, end, figures); });
    threads.emplace_back([&] { run_hostile(options, options.connections - options.sessions, end, figures); });
    threads.emplace_back([&] { run_control(options, end, figures); });
    for (auto& t : threads) t.join();

    std::printf("sessions=%d hostile=%d\n", options.sessions, options.connections - options.sessions);
    std::printf(
        "handshakes=%ld failed_handshakes=%ld packets=%ld bytes=%ld pongs=%ld lost=%ld corrupted=%ld\n",
        figures.handshakes.load(), figures.failed_handshakes.load(), figures.packets.load(),
        figures.bytes.load(), figures.pongs.load(), figures.lost.load(), figures.corrupted.load());
    std::printf("garbage=%ld slow=%ld abandoned=%ld connect_failures=%ld\n", figures.garbage.load(),
                figures.slow.load(), figures.abandoned.load(), figures.connect_failures.load());
    std::printf("syncs=%ld reloads=%ld control_failures=%ld\n", figures.syncs.load(), figures.reloads.load(),
                figures.control_failures.load());
    for (const auto& e : figures.first_errors) std::printf("error: %s\n", e.c_str());
    const bool ok = figures.lost == 0 && figures.corrupted == 0 && figures.failed_handshakes == 0 &&
                    figures.connect_failures == 0 && figures.control_failures == 0 && figures.packets > 0;
    std::printf("result=%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
