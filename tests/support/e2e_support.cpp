// Shared pieces of the end-to-end tests.
#include "e2e_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "velmora/bytes.hpp"
#include "wait_until.hpp"

namespace velmora::test {

// Supports the end-to-end tests with a scratch directory that is deleted on destruction, a server
// configuration built from a list of peers, a forked child process whose stdout and stderr go to
// one file, a UDP echo thread bound inside a network namespace, and hand-built IPv4 ICMP echo and
// UDP packets with a parser for them. ChildProcess and UdpEcho own what they start: their
// destructors kill and reap the child, or wake and join the echo thread before closing its
// descriptors. Packets are built body first, so the transport checksum is set before ipv4() wraps
// the body and fills in the header checksum.
TempDir::TempDir() {
    char pattern[] = "/tmp/velmora-e2e-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the new directory's path
    // afterwards; a failure throws instead of leaving path_ empty.
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The path is single-quoted inside a shell command, and a failing rm is ignored.
TempDir::~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }

void TempDir::write(const std::string& name, const std::string& text) const {
    // trunc drops any earlier content, so a file such as server.toml can be rewritten between
    // runs.
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << text;
    // Checking the stream after the write catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + file(name));
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    // A missing file yields an empty string, because the failed stream gives an empty iterator
    // range.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string e2e_config(std::uint16_t vpn_port, const std::vector<E2ePeer>& peers, std::uint32_t mtu,
                       const std::string& listen_addr) {
    std::string text = "[server]\nlisten_addr = \"" + listen_addr +
                       "\"\nlisten_port = " + std::to_string(vpn_port) +
                       "\n\n[network]\nserver_ip = \"10.77.0.1\"\nnetmask = \"255.255.255.0\"\nmtu = " +
                       std::to_string(mtu) + "\ndns = [\"10.77.0.1\"]\n";
    // Each peer becomes a [[peers]] table, with enabled written as a TOML boolean and the whole
    // /24 as its allowed route.
    for (const auto& p : peers)
        text += "\n[[peers]]\npeer_id = \"" + p.peer_id + "\"\npublic_key = \"" + p.public_key_hex +
                "\"\nip_address = \"" + p.ip_address + "\"\nenabled = " + (p.enabled ? "true" : "false") +
                "\nallowed_routes = [\"10.77.0.0/24\"]\n";
    return text;
}

// ---- child process ---------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& output_path)
    : output_path_(output_path) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The file is truncated, and stdout and stderr share it, so output() sees both
        // interleaved; if open fails, the child keeps the parent's streams.
        int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // The entries are added on top of the inherited environment before exec.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> cargv;
        cargv.reserve(argv.size() + 1);
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null-terminated array; exit code 127 marks an exec that failed.
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // A set status_ means wait_exit already reaped the child; otherwise it is killed and reaped
    // here so that no zombie remains.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ChildProcess::output() const {
    // The whole file is reread on each call, so every poll of wait_for_output costs as much as the
    // output written so far.
    std::ifstream in(output_path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    wait_until(
        [&] {
            int status = 0;
            // Once status_ is set, waitpid is not called again, so later calls return the cached
            // status; a child killed by SIGKILL (9) gives 128 + 9 = 137.
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_.has_value();
        },
        timeout, std::chrono::milliseconds(10));
    // Stays nullopt if the child has not ended within the timeout.
    return status_;
}

// ---- UDP echo -------------------------------------------------------------------

struct UdpEcho::State {
    int fd = -1;
    // Writing to the second end wakes the echo thread's poll so that it returns.
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
};

UdpEcho::UdpEcho(const NetNs& netns, const std::string& address, std::uint16_t port)
    : state_(std::make_unique<State>()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address");
    // The socket is created and bound through netns.run, so it belongs to that namespace whichever
    // thread uses it later.
    state_->fd = netns.run([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    });
    if (state_->fd < 0) throw std::runtime_error("cannot bind the UDP echo service to " + address);
    if (::pipe(state_->stop_pipe) != 0) throw std::runtime_error("pipe failed");
    // The thread holds a raw State pointer; this is sound because the destructor joins the thread
    // before state_ is freed.
    state_->thread = std::thread([s = state_.get()] {
        char buffer[65536];
        for (;;) {
            pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->stop_pipe[0], POLLIN, 0}};
            // poll has no timeout and its errors are retried, so only the stop pipe ends the loop.
            if (::poll(fds, 2, -1) < 0) continue;
            // The stop signal is checked before reading, so a queued datagram does not delay
            // shutdown.
            if (fds[1].revents) return;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t n =
                ::recvfrom(s->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            ::sendto(s->fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        }
    });
}

UdpEcho::~UdpEcho() {
    if (state_->thread.joinable()) {
        char c = 0;
        (void)!::write(state_->stop_pipe[1], &c, 1);
        state_->thread.join();
    }
    // All three descriptors are closed only after the join, so the thread never polls a closed
    // descriptor.
    for (int fd : {state_->fd, state_->stop_pipe[0], state_->stop_pipe[1]})
        if (fd >= 0) ::close(fd);
}

// ---- packets --------------------------------------------------------------------

namespace {

// Unlike a plain sum, this returns the complement, so over a header that already carries a correct
// checksum it yields 0, which parse_packet relies on.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += load_be16(data + i);
    if (size % 2) sum += std::uint32_t{data[size - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

in_addr parse_v4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::runtime_error("bad IPv4 address " + text);
    return a;
}

std::string v4_text(const std::uint8_t* p) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, p, text, sizeof text);
    return text;
}

std::vector<std::uint8_t> ipv4(std::uint8_t protocol, const std::string& source,
                               const std::string& destination, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> packet(20 + body.size());
    // 0x45 is version 4 with a header length of 5 words (20 bytes); the identification is fixed
    // and the TTL is 64.
    packet[0] = 0x45;
    store_be16(&packet[2], static_cast<std::uint16_t>(packet.size()));
    store_be16(&packet[4], 0x1234);
    packet[6] = 0x40;  // don't fragment
    packet[8] = 64;
    packet[9] = protocol;
    in_addr s = parse_v4(source), d = parse_v4(destination);
    std::memcpy(&packet[12], &s, 4);
    std::memcpy(&packet[16], &d, 4);
    // The checksum is taken while its own field is still zero.
    store_be16(&packet[10], checksum(packet.data(), 20));
    std::copy(body.begin(), body.end(), packet.begin() + 20);
    return packet;
}

}  // namespace

std::vector<std::uint8_t> icmp_echo_request(const std::string& source, const std::string& destination,
                                            std::uint16_t id, std::uint16_t sequence,
                                            const std::string& payload) {
    // Type 8 with code 0 is an echo request; the checksum covers the whole ICMP message.
    std::vector<std::uint8_t> icmp(8 + payload.size());
    icmp[0] = 8;
    store_be16(&icmp[4], id);
    store_be16(&icmp[6], sequence);
    std::copy(payload.begin(), payload.end(), icmp.begin() + 8);
    store_be16(&icmp[2], checksum(icmp.data(), icmp.size()));
    return ipv4(1, source, destination, icmp);
}

std::vector<std::uint8_t> udp_packet(const std::string& source, std::uint16_t source_port,
                                     const std::string& destination, std::uint16_t destination_port,
                                     const std::string& payload) {
    std::vector<std::uint8_t> udp(8 + payload.size());
    store_be16(&udp[0], source_port);
    store_be16(&udp[2], destination_port);
    store_be16(&udp[4], static_cast<std::uint16_t>(udp.size()));
    std::copy(payload.begin(), payload.end(), udp.begin() + 8);
    // Checksum over the pseudo-header (addresses, protocol, length) and the datagram.
    in_addr s = parse_v4(source), d = parse_v4(destination);
    // Pseudo-header: source, destination, a zero byte, protocol 17, then the UDP length.
    std::uint8_t pseudo[12] = {};
    std::memcpy(pseudo, &s, 4);
    std::memcpy(pseudo + 4, &d, 4);
    pseudo[9] = 17;
    store_be16(pseudo + 10, static_cast<std::uint16_t>(udp.size()));
    std::uint32_t sum = 0;
    for (int i = 0; i < 12; i += 2) sum += load_be16(pseudo + i);
    std::uint16_t c = checksum(udp.data(), udp.size(), sum);
    // A computed 0 is sent as 0xffff, because 0 in the UDP checksum field means no checksum.
    store_be16(&udp[6], c == 0 ? 0xffff : c);
    return ipv4(17, source, destination, udp);
}

ParsedPacket parse_packet(const std::vector<std::uint8_t>& packet) {
    ParsedPacket p;
    // Anything that is not IPv4 returns a packet with ok left false.
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return p;
    const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
    // The total length must equal the vector's size exactly, so padded or truncated packets are
    // rejected.
    if (header < 20 || packet.size() < header || load_be16(&packet[2]) != packet.size()) return p;
    if (checksum(packet.data(), header) != 0) return p;
    p.protocol = packet[9];
    p.source = v4_text(&packet[12]);
    p.destination = v4_text(&packet[16]);
    const std::uint8_t* body = packet.data() + header;
    std::size_t size = packet.size() - header;
    // With fewer than 8 body bytes, the addresses and protocol are filled in but ok stays false.
    if (size < 8) return p;
    if (p.protocol == 1) {
        p.icmp_type = body[0];
        p.icmp_id = load_be16(body + 4);
        p.icmp_sequence = load_be16(body + 6);
    } else if (p.protocol == 17) {
        p.source_port = load_be16(body);
        p.destination_port = load_be16(body + 2);
    }
    // For any protocol, the payload is whatever follows the first 8 body bytes; the transport
    // checksum is not verified.
    p.payload.assign(reinterpret_cast<const char*>(body) + 8, size - 8);
    p.ok = true;
    return p;
}

}  // namespace velmora::test
