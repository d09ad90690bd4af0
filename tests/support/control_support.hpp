// Test helpers for the control API and start-up tests: a raw HTTP/1.1
// client on blocking sockets (every read bounded by a receive timeout) and a
// runner for the real server binary that collects its output lines.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

// A TCP socket created inside `netns` (nullptr: our own namespace). The
// socket stays in that namespace whichever thread uses it afterwards.
inline int tcp_socket_in(const NetNs* netns, int family = AF_INET) {
    auto make = [family] { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); };
    return netns ? netns->run(make) : make();
}

// 127.0.0.1:port or [::1]:port.
inline socklen_t loopback(sockaddr_storage& storage, int family, std::uint16_t port) {
    storage = {};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
}

// A listening socket on 127.0.0.1:port (or [::1]:port) inside `netns`, -1 on failure.
inline int listen_in(const NetNs* netns, std::uint16_t port, int family = AF_INET) {
    int fd = tcp_socket_in(netns, family);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t length = loopback(storage, family, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to 127.0.0.1:port (or [::1]:port) inside `netns`, -1 on
// failure; from the IPv4 address `source` when given.
inline int connect_in(const NetNs* netns, std::uint16_t port, int family = AF_INET,
                      const char* source = nullptr) {
    int fd = tcp_socket_in(netns, family);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_storage storage{};
    socklen_t length = loopback(storage, family, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class HttpClient {
public:
    // Connects to 127.0.0.1:port (inside `netns` when given); every read
    // gives up after `timeout`.
    explicit HttpClient(std::uint16_t port, const NetNs* netns = nullptr,
                        std::chrono::seconds timeout = 10s) {
        fd_ = tcp_socket_in(netns);
        if (fd_ < 0) return;
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_storage addr{};
        socklen_t length = loopback(addr, AF_INET, port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HttpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Our side's port, as the server's log lines name this client.
    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
        return ntohs(addr.sin_port);
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one answer; `head` for the answer to a HEAD request (no body).
    std::optional<HttpAnswer> read_answer(bool head = false) {
        auto end = std::string::npos;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        HttpAnswer answer;
        std::string head_text = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = head_text.find("\r\n");
        std::string status_line = head_text.substr(0, line_end);
        if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
        answer.status = std::stoi(status_line.substr(9, 3));
        while (line_end != std::string::npos) {
            std::size_t next = head_text.find("\r\n", line_end + 2);
            std::string line = head_text.substr(
                line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            answer.headers[name] = value;
        }
        if (head || answer.status / 100 == 1) return answer;
        std::size_t length =
            std::stoul(answer.header("content-length").empty() ? "0" : answer.header("content-length"));
        while (buffer_.size() < length)
            if (!fill()) return std::nullopt;
        answer.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return answer;
    }

    // True when the server closes the connection (within the timeout).
    bool closed_by_server() {
        if (!buffer_.empty()) return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    std::optional<HttpAnswer> request(const std::string& method, const std::string& path,
                                      const std::string& body = "", const std::string& extra_headers = "") {
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
        if (!body.empty() || method == "POST")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        if (!send(text)) return std::nullopt;
        return read_answer(method == "HEAD");
    }

private:
    bool fill() {
        char chunk[8192];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// One request on a fresh connection.
inline std::optional<HttpAnswer> http_request(std::uint16_t port, const std::string& method,
                                              const std::string& path, const std::string& body = "",
                                              const NetNs* netns = nullptr) {
    HttpClient client(port, netns);
    if (!client.connected()) return std::nullopt;
    return client.request(method, path, body);
}

// The real server binary as a child process, its stdout and stderr collected
// line by line by a reader thread each.
class ServerProcess {
public:
    // `netns`: run it inside that namespace ("ip netns exec"). `env`: extra
    // "NAME=value" entries on top of ours. `wrapper`: a command line that
    // runs the binary (such as prlimit with its options).
    ServerProcess(const std::vector<std::string>& args, const NetNs* netns = nullptr,
                  const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> argv;
        if (netns) argv = {"/usr/sbin/ip", "netns", "exec", netns->name()};
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.push_back(VELMORA_SERVER_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> cargv;
            cargv.reserve(argv.size() + 1);
            for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_reader_ = std::thread([this, fd = out[0]] { collect(fd, stdout_lines_); });
        err_reader_ = std::thread([this, fd = err[0]] { collect(fd, stderr_lines_); });
    }

    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
    }

    pid_t pid() const { return pid_; }
    void signal(int signo) { ::kill(pid_, signo); }

    // Waits for a stdout line containing `text`; returns it.
    std::optional<std::string> wait_for_line(const std::string& text,
                                             std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : stdout_lines_)
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            return out_closed_;
        });
        return found;
    }

    // The exit status (or 128 + signal), nullopt if it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
        if (exited_) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Let the readers take the last lines.
                if (out_reader_.joinable()) out_reader_.join();
                if (err_reader_.joinable()) err_reader_.join();
                return status_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::vector<std::string> stdout_lines() {
        std::lock_guard lock(mutex_);
        return stdout_lines_;
    }
    std::string stderr_text() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : stderr_lines_) all += l + "\n";
        return all;
    }

private:
    void collect(int fd, std::vector<std::string>& lines) {
        std::string pending;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            std::lock_guard lock(mutex_);
            while ((nl = pending.find('\n')) != std::string::npos) {
                lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        if (!pending.empty()) lines.push_back(pending);
        if (&lines == &stdout_lines_) out_closed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> stdout_lines_, stderr_lines_;
    bool out_closed_ = false;
    std::thread out_reader_, err_reader_;
};

// The message part of a log line (after "target: "), or "" when it has none.
inline std::string log_message(const std::string& line) {
    auto pos = line.find("velmora_server: ");
    return pos == std::string::npos ? std::string() : line.substr(pos + 16);
}

}  // namespace velmora::test
