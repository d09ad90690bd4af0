// Loading the configuration file: system error texts, key-file path joining,
// white-space trimming, and that a failed load yields no Config.
#include "config/load.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory, which is removed afterwards with errors ignored.
// write creates or overwrites a file there and returns its full path.
class LoadConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-load-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string write(const std::string& name, std::string_view content) {
        std::string path = dir_ + "/" + name;
        // Binary mode writes bytes such as "\r\n" or invalid UTF-8 to the file unchanged.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

// System failures carry the system's error text followed by "(os error N)".
constexpr const char* missing = "No such file or directory (os error 2)";

TEST_F(LoadConfig, ConfigurationFileFailuresCarryTheSystemText) {
    // A missing configuration file reports only the system text, without the path, and has no
    // cause attached.
    auto absent = load_config_file(dir_ + "/absent.toml");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), missing);
    EXPECT_EQ(absent.error().cause(), nullptr);

    auto directory = load_config_file(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");

    // The invalid UTF-8 sits inside a TOML comment, yet the load still fails. The file's bytes
    // must be valid UTF-8 throughout, comments included.
    auto not_utf8 = load_config_file(write("bad.toml", "[server]\n# \xc0\xaf\n[network]\n"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "stream did not contain valid UTF-8");

    // A listen_port of 70000 is refused by parsing. load_config_file passes on exactly the message
    // parse_config gives for the same text, with nothing added.
    const std::string refused = "[server]\nlisten_port = 70000\n[network]\n";
    auto parsed = load_config_file(write("refused.toml", refused));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), parse_config(refused).error().message());
}

TEST(ResolveKeyValue, JoinsKeyPathsAsWritten) {
    struct Case {
        const char* value;
        const char* config_path;
        const char* key_path;  // named by the failure to read it
    };
    const Case cases[] = {
        {"file://./server.key", "/nonexistent-velmora/vpn/server.toml",
         "/nonexistent-velmora/vpn/server.key"},
        {"file://./server.key", "server.toml", "server.key"},
        {"file://./../keys/k", "/nonexistent-velmora/vpn/server.toml", "/nonexistent-velmora/vpn/../keys/k"},
        {"file://.//nonexistent-velmora/k", "/etc/vpn/server.toml", "/nonexistent-velmora/k"},
        {"file://", "/etc/vpn/server.toml", ""},
        {"file://file://./k", "nonexistent-velmora/server.toml", "nonexistent-velmora/k"},
        {"file://././k", "nonexistent-velmora/server.toml", "nonexistent-velmora/k"},
        {"file://./nonexistent-velmora", "/server.toml", "/nonexistent-velmora"},
        {"file://./nonexistent-velmora", "./server.toml", "./nonexistent-velmora"},
        {"file://./nonexistent-velmora", "/", "./nonexistent-velmora"},
        {"file://./nonexistent-velmora", "", "./nonexistent-velmora"},
        {"file://./k", "/nonexistent-velmora//vpn/./server.toml", "/nonexistent-velmora//vpn/k"},
        {"file://./k", "/nonexistent-velmora/vpn/server.toml/", "/nonexistent-velmora/vpn/k"},
        {"file://./nonexistent-velmora", "conf/", "nonexistent-velmora"},
        {"file://nonexistent-velmora/k", "/etc/vpn/server.toml", "nonexistent-velmora/k"},
        {"file:///nonexistent-velmora/k", "/etc/vpn/server.toml", "/nonexistent-velmora/k"},
        {"file://.", "/etc/vpn/server.toml", "."},
    };
    // No file exists at any of these paths, so each case fails, and the failure message shows the
    // path that was read.
    for (const auto& c : cases) {
        auto resolved = resolve_key_value(c.value, c.config_path);
        ASSERT_FALSE(resolved) << c.value << " with " << c.config_path;
        // Only "." names something that exists, a directory, so that case fails with a different
        // system text.
        std::string reason = std::string_view(c.key_path) == "." ? "Is a directory (os error 21)" : missing;
        EXPECT_EQ(resolved.error().message(),
                  fmt::format("Failed to read key file {}: {}", c.key_path, reason))
            << c.value << " with " << c.config_path;
        EXPECT_EQ(resolved.error().cause(), nullptr);
    }
}

TEST(ResolveKeyValue, LeavesOtherValuesAsWritten) {
    for (const char* value :
         {"FILE:///etc/k", "file:/etc/k", "  inline key \n", "", "file:/", "x file://k"}) {
        auto resolved = resolve_key_value(value, "/etc/vpn/server.toml");
        ASSERT_TRUE(resolved) << value;
        EXPECT_EQ(*resolved, value);
    }
    // The explicit length of 10 keeps the NUL inside the value. The path is refused with the NUL
    // printed raw in the message, which is why the expected string also gives its length, 71,
    // explicitly.
    auto nul = resolve_key_value(std::string_view("file://a\0b", 10), "server.toml");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(),
              std::string("Failed to read key file a\0b: file name contained an unexpected NUL byte", 71));
}

TEST_F(LoadConfig, KeyFilesAreTrimmedOfUnicodeWhiteSpace) {
    struct Case {
        std::string_view content;
        std::string_view key;
    };
    // File content is trimmed of Unicode white space at both ends, such as the ideographic space,
    // the no-break space, the line separator and next-line, while inner spaces stay. An empty or
    // all-white-space file yields an empty key, not an error.
    const Case cases[] = {
        {"  abc\r\n", "abc"},
        {"a b", "a b"},
        {"\u3000\u00a0\u2028x y\u0085\u205f\t\v\f", "x y"},
        {"\u200bk\u200b", "\u200bk\u200b"},  // a zero-width space is not white space
        {"", ""},
        {" \n\u2000\u200a ", ""},
    };
    std::string config = dir_ + "/server.toml";
    for (const auto& c : cases) {
        // Every case overwrites the same key file before it is resolved again.
        write("key", c.content);
        auto resolved = resolve_key_value("file://./key", config);
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_EQ(*resolved, c.key);
    }

    // Key file bytes that are not UTF-8 fail, and the message names the joined path.
    write("key", "\xff\xfe");
    auto bad = resolve_key_value("file://./key", config);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              fmt::format("Failed to read key file {}/key: stream did not contain valid UTF-8", dir_));
}

// Only server.private_key and server.identity_key are resolved. A peer's public_key written as the
// same file reference is kept as its literal text.
TEST_F(LoadConfig, ResolvesOnlyTheTwoServerKeys) {
    write("server.key", "  private\n");
    write("id.key", "identity\n");
    std::string path =
        write("server.toml",
              "[server]\nprivate_key = 'file://./server.key'\nidentity_key = 'file://./id.key'\n"
              "[network]\n[[peers]]\npeer_id = 'p'\npublic_key = 'file://./server.key'\n"
              "ip_address = '10.10.0.2'\n");
    auto loaded = load_config_file(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->server.private_key, "private");
    EXPECT_EQ(loaded->server.identity_key, "identity");
    EXPECT_EQ(loaded->peers.at(0).public_key, "file://./server.key");

    // Trimming applies only to file content, so an inline value keeps its spaces. An identity_key
    // that is not written stays empty.
    path = write("inline.toml", "[server]\nprivate_key = ' inline '\n[network]\n");
    loaded = load_config_file(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->server.private_key, " inline ");
    EXPECT_FALSE(loaded->server.identity_key);
}

TEST_F(LoadConfig, AMissingIdentityKeyFailsTheWholeLoad) {
    write("server.key", "private");
    std::string path =
        write("server.toml",
              "[server]\nprivate_key = 'file://./server.key'\nidentity_key = 'file://./absent.key'\n"
              "[network]\n");
    // Because the identity key's file is missing, the whole load fails, even though private_key
    // resolved first.
    auto loaded = load_config_file(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              fmt::format("Failed to read key file {}/absent.key: {}", dir_, missing));
}

TEST_F(LoadConfig, RelativeConfigurationPathReadsFromTheWorkingDirectory) {
    write("server.toml", "[server]\nprivate_key = 'file://./server.key'\n[network]\n");
    fs::path previous = fs::current_path();
    // With a relative configuration path, the key path joins to a bare "server.key", which is read
    // from the working directory. The directory is changed here and put back before any assertion
    // can return early.
    fs::current_path(dir_);
    // The first load runs before the key file exists, and the second runs after it is written.
    auto absent = load_config_file("server.toml");
    write("server.key", "k\n");
    auto present = load_config_file("server.toml");
    fs::current_path(previous);

    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), fmt::format("Failed to read key file server.key: {}", missing));
    ASSERT_TRUE(present) << present.error().message();
    EXPECT_EQ(present->server.private_key, "k");
}

}  // namespace
}  // namespace velmora
