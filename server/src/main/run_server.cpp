// The main body and the process around it: runtime, run_server, shutdown,
// the exit report and the exit status.
#include "main/run_server.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "control/control.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "main/startup.hpp"
#include "velmora/crypto.hpp"

namespace velmora {
namespace {

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Continuation lines of a cause are indented to the start of its text.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t newline;
    while ((newline = text.find('\n')) != std::string_view::npos) {
        out.append(text.substr(0, newline + 1));
        text.remove_prefix(newline + 1);
        out.append(indent);
    }
    out.append(text);
}

// Every session, handshake and control connection holds a descriptor, and
// the soft limit that a service inherits (often 1024) is far below what the
// hard limit allows. Nothing here uses select(), so the whole range is safe.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = "Error: ";
    out += error.message();
    std::vector<std::string> chain = error.chain();
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        const bool numbered = chain.size() > 2;
        for (std::size_t i = 1; i < chain.size(); ++i) {
            out += '\n';
            if (numbered) {
                out += fmt::format("{:>5}: ", i - 1);
                append_indented(out, chain[i], "       ");
            } else {
                out += "    ";
                append_indented(out, chain[i], "    ");
            }
        }
    }
    out += '\n';
    return out;
}

Status run_server(Runtime& runtime, ControlThread& control, int argc, char** argv) {
    init_logging();
    Args args = parse_args(argc, argv);
    return runtime.block_on(run_startup(std::move(args), control, runtime.loops()));
}

int process_main(int argc, char** argv) {
    raise_descriptor_limit();
    std::size_t workers = 0;
    if (const char* value = std::getenv(WORKER_THREADS_VARIABLE)) {
        auto parsed = parse_worker_threads(value);
        if (!parsed) {
            write_stderr(fmt::format("{}\n", parsed.error().message()));
            return 101;
        }
        workers = *parsed;
    } else {
        workers = available_cpus();
    }

    // BLAKE3 detects the CPU's features at its first use and stores them
    // unsynchronised: one derivation before any other thread exists keeps
    // the first handshakes, which may run at once, from racing on that.
    (void)derive_pre_auth_key(PublicKey32{});

    // Declared before the runtime, so that its loop is destroyed after the
    // runtime's; its thread is stopped before the runtime shuts down.
    ControlThread control;
    auto runtime = Runtime::build(workers);
    if (!runtime) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n", runtime.error().message()));
        return 101;
    }

    Status result;
    try {
        result = run_server(**runtime, control, argc, argv);
    } catch (const std::exception& failure) {
        control.stop();
        (*runtime)->shutdown();
        write_stderr(fmt::format("velmora-server: the main task failed: {}\n", failure.what()));
        return 101;
    } catch (...) {
        control.stop();
        (*runtime)->shutdown();
        write_stderr("velmora-server: the main task failed\n");
        return 101;
    }

    control.stop();
    (*runtime)->shutdown();
    if (!result) {
        write_stderr(format_error_report(result.error()));
        return 1;
    }
    return 0;
}

}  // namespace velmora
