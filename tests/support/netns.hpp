// A throw-away network namespace for tests that need real interfaces.
//
//   velmora::test::NetNs ns;                       // "ip netns add velmora-<pid>-<n>"
//   ns.ip("link set lo up");                       // "ip -n <name> link set lo up"
//   auto fd = ns.run([] { return socket(...); });  // runs on a thread inside the namespace
//
// Sockets and TUN interfaces created inside run() (or on a thread from
// spawn()) belong to the namespace and stay there wherever they are used
// afterwards. The destructor deletes the namespace, which removes every
// interface left in it. Every command is bounded by a timeout; run() aborts
// the test program when its callable outlives its bound.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmora::test {

// Runs a shell command on this host and returns what it wrote to standard output.
std::string command_output(const std::string& command);

class NetNs {
public:
    // Creates the namespace and brings its loopback up; throws std::runtime_error on failure.
    NetNs();
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& name() const noexcept { return name_; }

    // Whether namespaces can be made here (root, `ip` present); tests say VELMORA_NEEDS otherwise.
    static bool available();

    // "ip -n <name> <args>"; the exit status (0 on success).
    int ip(const std::string& args) const;
    // A shell command line run inside the namespace; its exit status.
    int exec(const std::string& command) const;
    // Same, returning what it wrote to standard output.
    std::string exec_output(const std::string& command) const;

    // Calls `fn` on a new thread that has entered the namespace, waits for it
    // (at most `limit`) and returns its result or rethrows its exception.
    template <class F>
    std::invoke_result_t<F&> run(F fn, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        using R = std::invoke_result_t<F&>;
        std::promise<R> promise;
        auto result = promise.get_future();
        std::thread thread([this, &fn, &promise] {
            try {
                enter();
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise.set_value();
                } else {
                    promise.set_value(fn());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        if (result.wait_for(limit) != std::future_status::ready) abort_after_timeout(thread);
        thread.join();
        return result.get();
    }

    // A thread running `fn` inside the namespace; the caller joins it.
    std::thread spawn(std::function<void()> fn) const;

    // Enters the namespace on the calling thread (for threads of your own).
    void enter() const;

private:
    [[noreturn]] static void abort_after_timeout(std::thread& thread);

    std::string name_;
};

}  // namespace velmora::test
