// Route matching and the crash-safe file replacement.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "control/control.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs `save` in a child process that has lost the rights that let root
// write any directory and give any file any owner, as a service running
// with reduced capabilities has. Returns the error text, or "" on success.
std::string save_without_override_rights(const std::function<Status()>& save) {
    // The child writes its error text into this pipe and the parent reads it back; an empty text
    // means the save succeeded.
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // Capabilities are dropped only in the forked child, so the test process keeps its rights for
    // later cases and for TearDown's cleanup.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Version 3 of the capability interface takes two 32-bit data words; a pid of 0 in the
        // header means the calling process.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        std::string text;
        if (::syscall(SYS_capget, &header, caps) != 0) {
            text = "capget failed";
        } else {
            // Each capability number picks word cap / 32 and bit cap % 32; all five here are below
            // 32, so only caps[0] changes, for example CAP_FOWNER (3) clears bit 3. Clearing the
            // permitted set as well as the effective set means the child cannot raise them again.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN, CAP_FSETID}) {
                caps[cap / 32].effective &= ~(1u << (cap % 32));
                caps[cap / 32].permitted &= ~(1u << (cap % 32));
            }
            if (::syscall(SYS_capset, &header, caps) != 0) {
                text = "capset failed";
            } else if (auto saved = save(); !saved) {
                text = saved.error().message();
            }
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its write end, so read returns 0 once the child exits and closes its
    // own. Without that close the loop would never end.
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    // waitpid reaps the child. Its exit status is not looked at, since the child always calls
    // _exit(0) and reports only through the pipe.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// Each row either routes to a route whose path is the target's path, with any query and
// scheme-plus-authority removed, or is refused. A refusal for a known path with the wrong method
// is 405, and its allow holds that path's methods: "POST /status" gives 405 with "GET,HEAD". Any
// other path is 404 with an empty allow.
TEST(ControlRouter, MatchesExactPathsAndRefusesTheRest) {
    ControlRouter router = build_control_router(nullptr);
    struct Case {
        std::string_view method, target;
        std::string_view routed_path;  // empty: refused
        unsigned status;
        std::string_view allow;
    } cases[] = {
        {"GET", "/status", "/status", 200, ""},
        {"HEAD", "/status", "/status", 200, ""},
        {"GET", "/status?verbose=1", "/status", 200, ""},
        {"GET", "http://127.0.0.1:3001/peers", "/peers", 200, ""},
        {"POST", "/sync", "/sync", 200, ""},
        {"POST", "/reload", "/reload", 200, ""},
        {"GET", "/config", "/config", 200, ""},
        {"POST", "/status", "", 405, "GET,HEAD"},
        {"DELETE", "/peers", "", 405, "GET,HEAD"},
        {"GET", "/reload", "", 405, "POST"},
        {"HEAD", "/sync", "", 405, "POST"},
        {"get", "/status", "", 405, "GET,HEAD"},  // methods are case-sensitive
        {"GET", "/status/", "", 404, ""},
        {"GET", "/Status", "", 404, ""},
        {"GET", "/", "", 404, ""},
        {"GET", "*", "", 404, ""},
        {"GET", "//status", "", 404, ""},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's method and target, since all rows share one test.
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        auto match = router.match(c.method, c.target);
        if (c.routed_path.empty()) {
            // ASSERT ends the whole test on failure, not only this row.
            ASSERT_EQ(match.route, nullptr);
            EXPECT_EQ(match.refusal.status, c.status);
            EXPECT_EQ(match.refusal.allow, c.allow);
            EXPECT_TRUE(match.refusal.body.empty());
        } else {
            ASSERT_NE(match.route, nullptr);
            EXPECT_EQ(match.route->path, c.routed_path);
            // Of the routes in this table, only /sync uses the request body, as text.
            EXPECT_EQ(match.route->body, c.routed_path == "/sync" ? BodyUse::Text : BodyUse::Ignore);
        }
    }
}

// Each test gets its own directory, named from the pid and the test name, so concurrent runs and
// different tests never share files.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-replace-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left under the same name by an earlier run that stopped before TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& p, std::string_view text) {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }
    // Only the target file may be left in the directory: no temporary files.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        // Sorted so the comparison does not depend on directory iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// The old text is longer than "new", so reading exactly "new" shows the file was truncated and not
// merely overwritten. The final listing shows no temporary file was left beside it.
TEST_F(ReplaceFile, KeepsModeOwnerAndGroupOfTheExistingFile) {
    auto path = dir_ / "server.toml";
    write(path, "old text that is longer than the new one\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);  // tests run as root

    ASSERT_TRUE(replace_file_contents(path.string(), "new"));
    EXPECT_EQ(read(path), "new");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(entries(), std::vector<std::string>{"server.toml"});
}

// With umask 027 the default mode 0666 becomes 0666 & ~027 = 0640. The umask is restored right
// after the call, before any assertion can end the test.
TEST_F(ReplaceFile, NewFileGetsTheUmaskedDefaultMode) {
    auto path = dir_ / "fresh.toml";
    mode_t old = ::umask(027);
    auto result = replace_file_contents(path.string(), "[server]\n");
    ::umask(old);
    ASSERT_TRUE(result);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read(path), "[server]\n");
}

TEST_F(ReplaceFile, ReplacesTheTargetOfASymbolicLinkAndKeepsTheLink) {
    fs::create_directories(dir_ / "real");
    auto target = dir_ / "real" / "server.toml";
    write(target, "old");
    auto link = dir_ / "server.toml";
    fs::create_symlink("real/server.toml", link);

    ASSERT_TRUE(replace_file_contents(link.string(), "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(link), "new");
    EXPECT_EQ(entries(), (std::vector<std::string>{"real", "server.toml"}));
}

// Errors read as the system's error text followed by "(os error N)": 21 is EISDIR and 2 is ENOENT.
TEST_F(ReplaceFile, FailureLeavesThePreviousFileWhole) {
    // A directory where the file should be: the rename cannot replace it.
    auto path = dir_ / "server.toml";
    fs::create_directories(path);
    auto result = replace_file_contents(path.string(), "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(entries(), std::vector<std::string>{"server.toml"});

    // The parent directory does not exist, so the call fails with ENOENT and nothing is created.
    auto missing_dir = dir_ / "missing" / "server.toml";
    result = replace_file_contents(missing_dir.string(), "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

// Each row sets the file's owner, group and mode and the directory's mode, then saves from a child
// without override rights. same_inode tells a write into the existing file (true) from a new file
// renamed over it (false).
TEST_F(ReplaceFile, WithoutOverrideRightsWritesInPlaceWhereItMustAndRenamesWhereItCan) {
    struct Case {
        const char* name;
        mode_t dir_mode, file_mode;
        uid_t uid;
        gid_t gid;
        const char* error;  // nullptr: saved
        bool same_inode;
    } cases[] = {
        // Directory root-owned and not writable, file writable: only in place.
        {"locked-directory", 0555, 0644, 0, 0, nullptr, true},
        // A new file could not be given the old one's owner or group.
        {"foreign-owner", 0755, 0666, 1234, 1234, nullptr, true},
        {"foreign-group", 0755, 0664, 0, 4321, nullptr, true},
        // The directory writable and the owner ours: the file is replaced whole.
        {"own-file", 0755, 0640, 0, 0, nullptr, false},
        // Neither way is open: refused, the file untouched.
        {"locked-file", 0555, 0444, 0, 0, "Permission denied (os error 13)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = dir_ / c.name;
        fs::create_directories(dir);
        auto path = dir / "server.toml";
        write(path, "old text that is longer than the new one\n");
        // Owner and group are set before the modes, and the directory is locked last, so all the
        // setup writes happen while the directory is still writable.
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        struct stat before{};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        std::string error =
            save_without_override_rights([&] { return replace_file_contents(path.string(), "new"); });
        ::chmod(dir.c_str(), 0755);

        EXPECT_EQ(error, c.error ? c.error : "");
        EXPECT_EQ(read(path), c.error ? "old text that is longer than the new one\n" : "new");
        struct stat after{};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // Whether the inode survived shows which path the save took.
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
        EXPECT_EQ(after.st_mode & 07777, c.file_mode);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
        // Even when the save was refused or wrote in place, no temporary file may remain in the
        // directory.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"server.toml"});
    }
}

}  // namespace
}  // namespace velmora
