// The fault tests' helpers: /proc readings, an abortive close, a private
// tmpfs and a misbehaving TCP service.
#include "fault_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "netns.hpp"

namespace velmora::test {

// Reads the whole stat file at once; if the process is gone the text is empty, no ')' is found and
// the result is -1.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // close + 2 skips the ')' and the blank after it, so the stream starts at the state field,
    // whatever blanks or parentheses the command name holds.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Only "." and ".." start with a dot here, so the count is the open descriptors; when `pid` is the
// calling process, the descriptor opendir holds is listed and counted too.
int open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

bool catches_signal(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

void reset_on_close(int fd) {
    // l_onoff 1 with l_linger 0: the next close discards unsent data and sends a reset; the
    // setsockopt result is not checked.
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void reset_close(int fd) {
    reset_on_close(fd);
    ::close(fd);
}

// ---- tmpfs ----------------------------------------------------------------------

namespace {

// call_once runs the unshare at most once per program; the failure text is static, so every later
// call throws the first failure instead of retrying. Making / recursively private keeps mounts
// made afterwards from propagating out of this namespace.
void enter_private_mount_namespace() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (::unshare(CLONE_NEWNS) != 0)
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failure = std::string("making / private: ") + std::strerror(errno);
    });
    if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace

Tmpfs::Tmpfs(std::string directory, std::size_t size_bytes) : directory_(std::move(directory)) {
    enter_private_mount_namespace();
    // size= is in bytes, and mode sets the permissions of the tmpfs root directory.
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (::mount("tmpfs", directory_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs on " + directory_ + ": " + std::strerror(errno));
}

Tmpfs::~Tmpfs() {
    // Lazily: a child still running may hold a file open there.
    ::umount2(directory_.c_str(), MNT_DETACH);
}

bool Tmpfs::make_read_only() {
    // MS_REMOUNT changes only the flags of the existing mount; make_writable remounts without
    // MS_RDONLY, which clears it.
    return ::mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool Tmpfs::make_writable() {
    return ::mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT, nullptr) == 0;
}

std::size_t Tmpfs::fill(const std::string& name) {
    // Fails (returning 0) when the file cannot be created, e.g. while the file system is
    // read-only.
    int fd = ::open((directory_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> chunk(4096, 'f');
    std::size_t total = 0;
    for (;;) {
        // Writes 4096-byte chunks until a write fails or returns 0; on a full tmpfs the last write
        // may be short before ENOSPC, so the total need not be a multiple of 4096.
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

// ---- faulty target --------------------------------------------------------------

struct FaultyTarget::State {
    // Checked by the worker on every pass, and between bytes in Slow mode.
    std::atomic<bool> stop{false};
    // mutable so that received(), a const method, can lock it.
    mutable std::mutex mutex;
    std::string received;
};

namespace {

// Reads what arrives within `quiet` of the last byte (at most 2 s in all).
std::string read_for_a_moment(int fd, std::chrono::milliseconds quiet) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Each poll waits up to `quiet`: silence for that long, an orderly close (recv 0) or an error
    // ends the read; the 2 s cap is checked only between reads.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes sending to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // any failure or 0 stops silently, leaving the rest unsent.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

FaultyTarget::FaultyTarget(const NetNs& netns, std::uint16_t port, Mode mode,
                           std::chrono::milliseconds slow_interval)
    : state_(std::make_shared<State>()) {
    // The socket is made on a thread inside the namespace, so it binds that namespace's loopback
    // and stays there; SO_REUSEADDR lets a port still in TIME_WAIT be bound again.
    int listener = netns.run([port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    if (listener < 0)
        throw std::runtime_error("faulty target: cannot listen on port " + std::to_string(port));
    // The lambda holds its own copy of state_, sharing it with this object; the 50 ms poll bound
    // means stop is seen within 50 ms while idle, but only between connections otherwise.
    thread_ = std::thread([this, listener, mode, slow_interval, state = state_] {
        const std::string_view answer(reply);
        while (!state->stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::string bytes = read_for_a_moment(fd, std::chrono::milliseconds(200));
            {
                std::lock_guard lock(state->mutex);
                state->received += bytes;
            }
            switch (mode) {
                case Mode::CloseMidStream:
                    // The reply is 43 bytes, so half is 21: the client gets the status line and
                    // "Cont" before the close.
                    send_all(fd, answer.substr(0, answer.size() / 2));
                    ::close(fd);
                    break;
                case Mode::ResetMidStream:
                    send_all(fd, answer.substr(0, answer.size() / 2));
                    // Give the half reply time to leave before the reset discards it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    reset_close(fd);
                    break;
                case Mode::Slow:
                    // At the default 50 ms the 43 bytes take about 2.15 s; stop is checked before
                    // each byte so destruction need not wait for all of them.
                    for (std::size_t i = 0; i < answer.size() && !state->stop; ++i) {
                        send_all(fd, answer.substr(i, 1));
                        std::this_thread::sleep_for(slow_interval);
                    }
                    ::close(fd);
                    break;
            }
        }
        ::close(listener);
    });
}

FaultyTarget::~FaultyTarget() {
    // The join still waits for the connection in hand: up to 2 s of reading plus that mode's
    // sending.
    state_->stop = true;
    if (thread_.joinable()) thread_.join();
}

std::string FaultyTarget::received() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, taken under the lock the worker uses when appending.
    return state_->received;
}

}  // namespace velmora::test
