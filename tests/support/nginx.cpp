// The nginx camouflage target fixture.
#include "nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "netns.hpp"
#include "wait_until.hpp"

namespace velmora::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* nginx_binary = "/usr/sbin/nginx";

// Unlike the namespace helper, death by a signal and a failure to run the shell both give -1 here.
int run_shell(const std::string& command) {
    int status = std::system(("timeout -k 5 30 " + command).c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_output(const std::string& command) { return command_output("timeout -k 5 30 " + command); }

// A missing file yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A single connect attempt with no retry; true only if a listener accepted it, which is how
// readiness is probed.
bool connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool Nginx::available() {
    // Both are needed because start creates the certificate with openssl.
    return ::access(nginx_binary, X_OK) == 0 && run_shell("openssl version >/dev/null 2>&1") == 0;
}

Nginx::Nginx(std::uint16_t port, const NetNs* netns) : port_(port) {
    char pattern[] = "/tmp/velmora-nginx-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` becomes the created path.
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    try {
        start(netns);
    } catch (...) {
        // No destructor runs when a constructor throws, so stop() kills any child started and
        // removes the directory.
        stop();
        throw;
    }
}

Nginx::~Nginx() { stop(); }

void Nginx::start(const NetNs* netns) {
    // A self-signed P-256 certificate for camouflage.test, valid two days, with an unencrypted
    // key.
    if (run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                  " -subj /CN=camouflage.test -keyout " +
                  dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1") != 0)
        throw std::runtime_error("openssl req failed");
    // Holding the directory, the page differs from one instance to the next, so a test can tell
    // which server answered.
    page_ = "camouflage page " + dir_ + "\n";
    if (run_shell("mkdir -p " + dir_ + "/www " + dir_ + "/tmp") != 0)
        throw std::runtime_error("mkdir failed");
    write_file(dir_ + "/www/index.html", page_);
    // One process (no master, no workers) keeps stopping it simple; the temp
    // paths keep nginx out of the system's own directories.
    write_file(dir_ + "/nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               "pid " +
                   dir_ + "/nginx.pid;\nerror_log " + dir_ +
                   "/error.log info;\n"
                   "events { worker_connections 256; }\n"
                   "http {\n"
                   "  default_type text/html;\n"
                   "  log_format camo '$proxy_protocol_addr $proxy_protocol_port $remote_addr $status "
                   "\"$request\"';\n"
                   "  access_log " +
                   dir_ +
                   "/access.log camo;\n"
                   "  client_body_temp_path " +
                   dir_ +
                   "/tmp/body;\n"
                   "  proxy_temp_path " +
                   dir_ +
                   "/tmp/proxy;\n"
                   "  fastcgi_temp_path " +
                   dir_ +
                   "/tmp/fastcgi;\n"
                   "  uwsgi_temp_path " +
                   dir_ +
                   "/tmp/uwsgi;\n"
                   "  scgi_temp_path " +
                   dir_ +
                   "/tmp/scgi;\n"
                   "  server {\n"
                   "    listen 127.0.0.1:" +
                   std::to_string(port_) +
                   " ssl proxy_protocol;\n"
                   "    ssl_certificate " +
                   dir_ +
                   "/cert.pem;\n"
                   "    ssl_certificate_key " +
                   dir_ +
                   "/key.pem;\n"
                   "    root " +
                   dir_ +
                   "/www;\n"
                   "  }\n"
                   "}\n");

    std::vector<std::string> argv;
    // With a namespace the command is run through `ip netns exec`, so nginx listens on that
    // namespace's loopback.
    if (netns) argv = {"/usr/sbin/ip", "netns", "exec", netns->name()};
    argv.insert(argv.end(),
                {nginx_binary, "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"});
    std::string out_path = dir_ + "/output.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child sends its output and errors to output.log; _exit(127) ends a child whose execv
    // failed without running the parent's exit handlers.
    if (pid_ == 0) {
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }

    // Polls for up to 10 s; if the child has already exited it is reaped, pid_ is cleared so
    // stop() signals no one, and the predicate throws with both logs.
    const bool listening = wait_until(
        [&] {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx exited at start: " + read_file(out_path) +
                                         read_file(dir_ + "/error.log"));
            }
            return accepting(netns);
        },
        10s);
    if (!listening)
        throw std::runtime_error("nginx did not start listening on port " + std::to_string(port_));
}

bool Nginx::accepting(const NetNs* netns) const {
    auto port = port_;
    auto probe = [port] { return connect_loopback(port); };
    return netns ? netns->run(probe, std::chrono::seconds(10)) : probe();
}

void Nginx::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // After SIGTERM, waits up to 3 s checking every 10 ms, then falls back to SIGKILL and a
        // blocking wait.
        const bool gone = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s, 10ms);
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Cleared so that a second call, such as the destructor after a failed start, sends no
        // signal.
        pid_ = -1;
    }
    // Removal is limited to paths with the mkdtemp prefix, so an empty or unexpected dir_ deletes
    // nothing.
    if (!dir_.empty() && dir_.starts_with("/tmp/velmora-nginx-")) run_shell("rm -rf " + dir_);
}

std::string Nginx::certificate_fingerprint() const {
    // Returns openssl's output as printed, trailing newline included; "" if the command cannot be
    // started.
    return shell_output("openssl x509 -noout -fingerprint -sha256 -in " + certificate_path());
}

std::vector<std::string> Nginx::access_log() const {
    std::vector<std::string> lines;
    // Re-reads the whole file on each call; each line follows the camo format: PROXY protocol
    // address and port, peer address, status, quoted request.
    std::istringstream in(read_file(dir_ + "/access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Returns the first matching line, or "" if none appeared within `timeout`.
std::string Nginx::wait_for_access(const std::string& text, std::chrono::milliseconds timeout) const {
    std::string found;
    wait_until(
        [&] {
            for (const auto& line : access_log())
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// Holds the messages of level info and above, as the configuration sets.
std::string Nginx::error_log() const { return read_file(dir_ + "/error.log"); }

}  // namespace velmora::test
