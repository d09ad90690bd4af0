// The real binary's command line, streams and exit statuses, and how the
// environment steers logging, the parser's colour and the worker count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

// status holds the exit code, or 128 plus the signal number when the child was ended by a signal,
// and stays -1 when the spawn failed; out and err hold every byte read from the two pipes.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A value in env replaces the inherited one and nullopt removes the variable, so a test can tell
// an empty value (NO_COLOR "") from an absent one; close_stdout leaves the child with descriptor 1
// closed.
struct Options {
    std::map<std::string, std::optional<std::string>> env;  // nullopt: removed
    bool close_stdout = false;
};

// Runs the server binary to its end (killed after 20 s) and collects both streams.
Outcome run_server(const std::vector<std::string>& arguments, const Options& options = {}) {
    // The map keys by name, so a later assignment replaces an earlier one; entries without '=' are
    // dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // The split is at the first '=', so a value keeps any '=' of its own: "A=b=c" gives A with
        // value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // A neutral start: no colour conventions or filter from the caller's shell.
    for (const char* name :
         {"VELMORA_LOG", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "VELMORA_WORKER_THREADS"})
        env.erase(name);
    // Applied after the neutral clearing, so a test can set one of the cleared names again.
    for (const auto& [name, value] : options.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    // envp points into the strings owned by env_text, so env_text is filled completely first and
    // must outlive the spawn; growing it afterwards could move the strings.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // argv[0] is also the path that posix_spawn runs, with no PATH search.
    std::vector<std::string> args{VELMORA_SERVER_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // O_CLOEXEC keeps the original pipe descriptors out of the program after exec; the copies made
    // by dup2 on 1 and 2 do not carry the flag, so only they survive.
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The close runs after the dup2, so descriptor 1 ends closed in the child while 2 stays on its
    // pipe, and the stdout read end sees end of file once the parent's copy is closed too.
    if (options.close_stdout) posix_spawn_file_actions_addclose(&actions, 1);
    // Standard input comes from /dev/null, so the server can never wait on the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next: while the parent held them, a read end would never
    // report end of file and the loop below would run to the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Outcome run;
    // A failed spawn returns status -1 with both streams empty.
    if (rc != 0) {
        ADD_FAILURE() << "spawn failed: " << std::strerror(rc);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return run;
    }

    // One deadline covers the whole run, so each poll waits only for what is left: 20000 ms at
    // first, 12000 ms after 8 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // The loop ends once both streams have reached end of file or a read error, or at the
    // deadline.
    int open_streams = 2;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // On timeout the child is killed; the remaining read ends are closed below and waitpid
        // then reaps it, giving status 128 + 9 = 137.
        if (left.count() <= 0) {
            ADD_FAILURE() << "the server did not finish in time";
            ::kill(pid, SIGKILL);
            break;
        }
        // A poll failure other than an interruption stops the reading early; the child is still
        // waited for.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Closed streams are skipped, since their fd is -1; POLLHUP and POLLERR count as
            // readable so that the following read, returning 0 or -1, marks the stream closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read error ends the stream just as end of file does.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // waitpid blocks until the child has exited, even if both streams closed before that.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A normal exit with 2 gives 2; a child killed by SIGKILL gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A path that cannot exist, so any run that gets past the command line fails at loading the
// configuration.
constexpr const char* MISSING = "/nonexistent/velmora-test/server.toml";

// Help is printed with status 0 and nothing on standard error even though -c names the missing
// file, so help never reaches the loading step.
TEST(Cli, HelpAndVersionGoToStandardOutput) {
    for (const char* flag : {"-h", "--help"}) {
        Outcome run = run_server({flag, "-c", MISSING});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(contains(run.out, "Velmora server - TCP-native VPN server implementation")) << run.out;
        // Every option with its value name, help text and default, in order.
        std::vector<std::string_view> in_order = {
            "-c,--config <CONFIG>",
            "[default: server.toml]",
            "Configuration file path",
            "--example-config",
            "Generate example configuration",
            "--validate",
            "Validate configuration and exit",
            "--stealth <STEALTH>",
            "Stealth mode: Enable fake TLS wrapper + camouflage fallback (e.g., 127.0.0.1:8443)",
            "--control-addr <CONTROL_ADDR>",
            "[default: 127.0.0.1:3001]",
            "Control address (internal API for reloads/status)",
            "-h,--help",
            "Print help",
            "-V,--version",
            "Print version",
        };
        // Each search starts just past the previous match, so the parts must appear in the listed
        // order, not merely somewhere.
        std::size_t at = 0;
        for (auto part : in_order) {
            std::size_t found = run.out.find(part, at);
            ASSERT_NE(found, std::string::npos) << part << " in\n" << run.out;
            at = found + part.size();
        }
    }
    for (const char* flag : {"-V", "--version"}) {
        Outcome run = run_server({flag});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "velmora-server 0.1.0-beta.5\n");
        EXPECT_EQ(run.err, "");
    }
}

// Every case expects status 2, empty standard output, the reason plus the usage line and a hint to
// --help on standard error, and no escape byte, since the stream is a pipe and the colour
// variables are cleared.
TEST(Cli, UsageErrorsEndWithStatus2OnStandardError) {
    struct Case {
        std::vector<std::string> arguments;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"-c"}, "CONFIG"},
        {{"--stealth"}, "STEALTH"},
        {{"--stealth", "--validate"}, "--stealth <STEALTH>"},
        {{"--config", "a.toml", "--config", "b.toml"}, "cannot be used multiple times"},
        {{"-c", "a.toml", "--config=b.toml"}, "cannot be used multiple times"},
        {{"--validate", "--validate"}, "cannot be used multiple times"},
        {{"--validate=true"}, "unexpected value 'true' for '--validate'"},
        {{"--example-config=false"}, "unexpected value 'false' for '--example-config'"},
        {{"--stealth", "\xff\xfe"}, "invalid UTF-8"},
        {{"--control-addr", "localhost:3001"}, "invalid socket address syntax"},
        {{"--control-addr", "127.0.0.1"}, "invalid socket address syntax"},
        {{"--control-addr", "127.0.0.1:65536"}, "invalid socket address syntax"},
        {{"--control-addr", "::1:3001"}, "invalid socket address syntax"},
        {{"--control-addr", "[127.0.0.1]:3001"}, "invalid socket address syntax"},
        {{"--control-addr", "\x1b[31m"}, "'\\x1b[31m'"},
    };
    for (const auto& c : cases) {
        Outcome run = run_server(c.arguments);
        // A label for failure messages made of at most the first two arguments.
        std::string shown = c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_TRUE(contains(run.err, c.reason)) << shown << ":\n" << run.err;
        EXPECT_TRUE(contains(run.err, "Usage: velmora-server [OPTIONS]")) << run.err;
        EXPECT_TRUE(contains(run.err, "--help")) << run.err;
        EXPECT_FALSE(contains(run.err, "\x1b")) << "no colour into a pipe: " << run.err;
    }
}

// Accepted command lines go on to load the (missing) configuration: status 1,
// and the loading line shows the path taken.
TEST(Cli, AcceptedFormsReachTheStartUp) {
    // path is the one the loading line must name; "--" alone leaves the default server.toml.
    struct Case {
        std::vector<std::string> arguments;
        std::string_view path;
    };
    const std::vector<Case> cases = {
        {{"-c", MISSING}, MISSING},
        {{"--config", MISSING}, MISSING},
        {{std::string("--config=") + MISSING}, MISSING},
        {{std::string("-c") + MISSING}, MISSING},
        {{std::string("-c=") + MISSING}, MISSING},
        {{"-c", MISSING, "--stealth="}, MISSING},
        {{"-c", MISSING, "--stealth", ""}, MISSING},
        {{"-c", MISSING, "--control-addr", "[::1]:3001"}, MISSING},
        {{"-c", MISSING, "--control-addr=0.0.0.0:0", "--stealth", "127.0.0.1:8443", "--validate"}, MISSING},
        {{
             "--",
         },
         "server.toml"},
    };
    for (const auto& c : cases) {
        // NO_COLOR=1 keeps escape codes out of the log line so that the plain text below can match
        // it.
        Outcome run = run_server(c.arguments, {.env = {{"NO_COLOR", "1"}}});
        EXPECT_EQ(run.status, 1) << c.arguments.front() << "\n" << run.err;
        EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
        EXPECT_TRUE(contains(run.out, std::string(" INFO velmora_server: Loading configuration from ") +
                                          std::string(c.path) + "\n"))
            << run.out;
    }
}

// --example-config prints a configuration and exits 0 without reading the file named by -c.
TEST(Cli, ExampleConfigurationReadsNoFile) {
    Outcome run = run_server({"--example-config", "-c", MISSING});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("[server]")) << run.out;
    EXPECT_EQ(run.err, "");
}

// line says whether the loading line must appear on standard output, colour whether any escape
// sequence must; an empty NO_COLOR still leaves colour on, as the second case shows.
TEST(Cli, LoggingFollowsTheEnvironment) {
    struct Case {
        Options options;
        bool line;
        bool colour;
    };
    const std::vector<Case> cases = {
        {{}, true, true},  // colour also into a pipe
        {{.env = {{"NO_COLOR", ""}}}, true, true},
        {{.env = {{"NO_COLOR", "1"}}}, true, false},
        {{.env = {{"VELMORA_LOG", ""}}}, false, false},
        {{.env = {{"VELMORA_LOG", ","}}}, false, false},
        {{.env = {{"VELMORA_LOG", "velmora_server::connection=debug"}}}, false, false},
        {{.env = {{"VELMORA_LOG", "velmora-server=debug"}}}, false, false},
        {{.env = {{"VELMORA_LOG", "info,velmora_server=loud"}, {"NO_COLOR", "1"}}}, true, false},
        {{.env = {{"VELMORA_LOG", "\xff"}, {"NO_COLOR", "1"}}}, true, false},
        {{.env = {{"VELMORA_LOG", "error"}}}, false, false},
    };
    for (const auto& c : cases) {
        Outcome run = run_server({"-c", MISSING}, c.options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(contains(run.out, "Loading configuration from"), c.line) << run.out;
        EXPECT_EQ(contains(run.out, "\x1b["), c.colour) << run.out;
        // The exit report never goes through the logger.
        EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    }
}

// Unlike the log output, the parser's colour is off into a pipe unless CLICOLOR_FORCE is set
// non-empty, NO_COLOR wins over CLICOLOR_FORCE, and CLICOLOR with a TERM does not turn it on.
TEST(Cli, ParserColourConventions) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        bool colour;
    };
    const std::vector<Case> cases = {
        {{}, false},  // a pipe is not a terminal
        {{{"CLICOLOR_FORCE", "1"}}, true},
        {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
        {{{"CLICOLOR_FORCE", ""}}, false},
        {{{"CLICOLOR", "1"}, {"TERM", "xterm"}}, false},
    };
    for (const auto& c : cases) {
        Outcome run = run_server({"--bogus"}, {.env = c.env});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(contains(run.err, "\x1b["), c.colour) << run.err;
    }
    // Help output follows the same CLICOLOR_FORCE setting.
    Outcome help = run_server({"--help"}, {.env = {{"CLICOLOR_FORCE", "1"}}});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "\x1b[")) << help.out;
}

// Even -V fails with status 101 and a message naming the variable, with nothing printed, for zero,
// text, a sign, an empty value, whitespace, a trailing letter, a fraction or an overflowing
// number, so the setting is checked before the version is printed.
TEST(Cli, WorkerThreadSetting) {
    for (const char* bad : {"0", "abc", "-1", "", " 2", "2x", "1.5", "\xff", "99999999999999999999999"}) {
        Outcome run = run_server({"-V"}, {.env = {{"VELMORA_WORKER_THREADS", bad}}});
        EXPECT_EQ(run.status, 101) << bad;
        EXPECT_TRUE(contains(run.err, "VELMORA_WORKER_THREADS")) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Accepted counts leave the version output unchanged.
    for (const char* good : {"1", "3", "64"}) {
        Outcome run = run_server({"-V"}, {.env = {{"VELMORA_WORKER_THREADS", good}}});
        EXPECT_EQ(run.status, 0) << good;
        EXPECT_EQ(run.out, "velmora-server 0.1.0-beta.5\n");
    }
}

TEST(Cli, ClosedStandardOutputIsReopened) {
    // Without /dev/null on descriptor 1 the first file opened would take it.
    Outcome run = run_server({"-c", MISSING}, {.env = {}, .close_stdout = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    // Writing the log line must not turn into a failure report on standard error.
    EXPECT_FALSE(contains(run.err, "failed to write a log line")) << run.err;
}

}  // namespace
