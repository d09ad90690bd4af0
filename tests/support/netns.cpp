// The throw-away network namespace fixture.
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velmora::test {

namespace {

// Every command is bounded: a stuck `ip` must not hang the suite.
constexpr const char* timeout_prefix = "timeout -k 5 30 ";

int run_shell(const std::string& command) {
    // system() returns -1 when no shell can be run; a normal exit gives its code (124 when timeout
    // expires), and death by a signal is reported as 128.
    int status = std::system((timeout_prefix + command).c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Wraps the text for sh in single quotes, turning each quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Namespaces of test programs that died before their destructors ran.
void remove_stale_namespaces() {
    std::FILE* list = ::popen("ip netns list 2>/dev/null", "r");
    if (!list) return;
    char line[256];
    std::vector<std::string> stale;
    while (std::fgets(line, sizeof line, list)) {
        unsigned long pid = 0;
        unsigned n = 0;
        char name[128];
        if (std::sscanf(line, "%127s", name) != 1 || std::sscanf(name, "velmora-%lu-%u", &pid, &n) != 2)
            continue;
        // Only names matching velmora-<pid>-<n> are considered; ESRCH means no process has that
        // pid, so the namespace is left over, while EPERM means one exists and the namespace is
        // kept.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    }
    ::pclose(list);
    for (const auto& name : stale) run_shell("ip netns delete " + name + " >/dev/null 2>&1");
}

}  // namespace

bool NetNs::available() { return ::geteuid() == 0 && run_shell("ip netns list >/dev/null 2>&1") == 0; }

NetNs::NetNs() {
    static std::atomic<unsigned> counter{0};
    static std::once_flag cleaned;
    // The pid tells programs apart and the atomic counter tells namespaces within one program
    // apart; leftovers are cleared once, before the first creation.
    std::call_once(cleaned, remove_stale_namespaces);
    name_ = "velmora-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (run_shell("ip netns add " + name_) != 0)
        throw std::runtime_error("cannot create network namespace " + name_);
    if (ip("link set lo up") != 0) {
        // The namespace is deleted here because a constructor that throws gets no destructor call.
        run_shell("ip netns delete " + name_);
        throw std::runtime_error("cannot bring up loopback in " + name_);
    }
}

NetNs::~NetNs() { run_shell("ip netns delete " + name_ + " >/dev/null 2>&1"); }

int NetNs::ip(const std::string& args) const { return run_shell("ip -n " + name_ + " " + args); }

int NetNs::exec(const std::string& command) const {
    return run_shell("ip netns exec " + name_ + " sh -c " + quote(command));
}

std::string NetNs::exec_output(const std::string& command) const {
    // The timeout prefix is added by hand, since command_output does not go through run_shell.
    std::string line = std::string(timeout_prefix) + "ip netns exec " + name_ + " sh -c " + quote(command);
    return command_output(line);
}

std::string command_output(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

void NetNs::enter() const {
    std::string path = "/var/run/netns/" + name_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // setns changes only the calling thread's namespace; errno is saved before close can overwrite
    // it.
    int rc = ::setns(fd, CLONE_NEWNET);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns into " + name_ + " failed: " + std::strerror(err));
}

std::thread NetNs::spawn(std::function<void()> fn) const {
    return std::thread([this, fn = std::move(fn)] {
        enter();
        fn();
    });
}

void NetNs::abort_after_timeout(std::thread& thread) {
    std::fprintf(stderr, "NetNs::run: the callable did not finish in time\n");
    // The thread still refers to `fn` and the promise on run's stack, so run cannot return;
    // detaching and aborting ends the program with the thread still running.
    thread.detach();
    std::abort();
}

}  // namespace velmora::test
