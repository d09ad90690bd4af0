// A real web server for the camouflage tests: nginx listening on
// 127.0.0.1:<port> with TLS and the PROXY protocol, in a throw-away directory
// with its own self-signed certificate (made with `openssl req`), page and
// access log. The access log records the address announced by the PROXY
// header next to the socket's own peer address:
//
//   <proxy_protocol_addr> <proxy_protocol_port> <remote_addr> <status> "<request>"
//
//   velmora::test::Nginx nginx(8443, &ns);   // started and accepting, or throws
//   ... curl https://... ...
//   nginx.access_log();                       // every line so far
//
// The destructor stops the process (SIGKILL after a bounded SIGTERM wait) and
// removes the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

class NetNs;

class Nginx {
public:
    // Starts nginx inside `netns` (nullptr: this process's namespace) and waits,
    // bounded, until it accepts connections; throws std::runtime_error on failure.
    explicit Nginx(std::uint16_t port, const NetNs* netns = nullptr);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Whether nginx and openssl are installed (tests say VELMORA_NEEDS otherwise).
    static bool available();

    std::uint16_t port() const noexcept { return port_; }
    const std::string& directory() const noexcept { return dir_; }
    std::string certificate_path() const { return dir_ + "/cert.pem"; }
    // The body of GET /: a line that names this instance.
    const std::string& page() const noexcept { return page_; }
    // SHA-256 fingerprint of the certificate as `openssl x509 -fingerprint` prints it.
    std::string certificate_fingerprint() const;

    std::vector<std::string> access_log() const;
    // Waits until the access log holds a line containing `text`; that line, or "".
    std::string wait_for_access(const std::string& text,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string error_log() const;

private:
    void start(const NetNs* netns);
    bool accepting(const NetNs* netns) const;
    void stop();

    std::uint16_t port_;
    std::string dir_;
    std::string page_;
    pid_t pid_ = -1;
};

}  // namespace velmora::test
