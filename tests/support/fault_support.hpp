// Pieces of the fault tests: what a process holds (CPU time, descriptors,
// resident memory, read from /proc), bounded polling (wait_until.hpp), an abortive close, a
// small tmpfs in a mount namespace private to the test program, and a
// misbehaving TCP service to stand in for the camouflage target.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "wait_until.hpp"

namespace velmora::test {

class NetNs;

// utime + stime of `pid` in clock ticks, -1 when it cannot be read.
long cpu_ticks(pid_t pid);
// Entries of /proc/<pid>/fd, -1 when it cannot be read.
int open_descriptors(pid_t pid);
// VmRSS of `pid` in KiB, -1 when it cannot be read.
long resident_kib(pid_t pid);
// Whether `pid` has a handler of its own installed for `signal` (SigCgt).
bool catches_signal(pid_t pid, int signal);

// SO_LINGER 0 on `fd`: closing it then resets the connection instead of ending its stream.
void reset_on_close(int fd);
// Closes `fd` that way.
void reset_close(int fd);

// A tmpfs of `size_bytes` mounted on `directory`. The first one moves this
// whole program into a mount namespace of its own (with / private), so the
// mount is seen only by this program and the children it starts from the
// main thread, and it disappears with the program even if a test aborts.
class Tmpfs {
public:
    // Throws std::runtime_error on failure.
    Tmpfs(std::string directory, std::size_t size_bytes);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    // Remounts the file system read-only (true on success).
    bool make_read_only();
    // Remounts it read-write again.
    bool make_writable();
    // Writes a file until the file system is full; the bytes written.
    std::size_t fill(const std::string& name);

private:
    std::string directory_;
};

// A TCP service on 127.0.0.1:<port> inside a namespace, one connection at a
// time on its own thread, behaving as `mode` says:
//   CloseMidStream: reads what arrives for a moment, answers part of a reply, then closes.
//   ResetMidStream: the same, then resets the connection.
//   Slow:           answers a reply one byte every `slow_interval`, then closes.
// Every connection's received bytes are appended to `received()`.
class FaultyTarget {
public:
    enum class Mode { CloseMidStream, ResetMidStream, Slow };
    static constexpr const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

    FaultyTarget(const NetNs& netns, std::uint16_t port, Mode mode,
                 std::chrono::milliseconds slow_interval = std::chrono::milliseconds(50));
    ~FaultyTarget();
    FaultyTarget(const FaultyTarget&) = delete;
    FaultyTarget& operator=(const FaultyTarget&) = delete;

    int connections() const noexcept { return connections_.load(); }
    std::string received() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace velmora::test
