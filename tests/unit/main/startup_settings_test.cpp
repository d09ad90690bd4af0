// What a connection takes from the running configuration.
#include <gtest/gtest.h>

#include "main/server_state.hpp"

namespace velmora {
namespace {

// Each case pairs a [stealth] table and a --stealth option with the expected camouflage target:
// the option wins whenever it is given, and the table's camouflage counts only when enabled =
// true.
TEST(ConnectionSettings, CamouflageTargetFromOptionOrEnabledStealthTable) {
    struct Case {
        std::string stealth_table;  // TOML of the [stealth] table, empty: absent
        std::optional<std::string> option;
        std::optional<std::string> camouflage;
    } cases[] = {
        {"", std::nullopt, std::nullopt},
        {"", "127.0.0.1:8443", "127.0.0.1:8443"},
        {"", "", ""},  // an empty --stealth value is still a target
        {"[stealth]\nenabled = false\ncamouflage = \"site:443\"\n", std::nullopt, std::nullopt},
        {"[stealth]\nenabled = false\ncamouflage = \"site:443\"\n", "other:1", "other:1"},
        {"[stealth]\nenabled = true\n", std::nullopt, std::nullopt},
        {"[stealth]\nenabled = true\ncamouflage = \"site:443\"\n", std::nullopt, "site:443"},
        {"[stealth]\nenabled = true\ncamouflage = \"site:443\"\n", "other:1", "other:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stealth_table + " option=" + c.option.value_or("<none>"));
        // The case's stealth table is appended to a config holding empty [server] and [network]
        // tables.
        auto config = parse_config("[server]\n[network]\n" + c.stealth_table);
        ASSERT_TRUE(config) << config.error().message();
        // No replay guard is passed here, since only the camouflage field is compared.
        EXPECT_EQ(
            build_connection_settings(make_config_snapshot(std::move(*config)), c.option, nullptr).camouflage,
            c.camouflage);
    }
}

TEST(ConnectionSettings, SharesTheSnapshotAndTheReplayGuardWithTheLowBitsOfTheMtu) {
    // 65537 is 65536 + 1, so keeping only the low 16 bits of mtu leaves the 1 checked at the end.
    auto config = parse_config(
        "[server]\npublic_addr = \"vpn.example\"\n[network]\nmtu = 65537\n"
        "[[peers]]\npeer_id = \"a\"\npublic_key = \"00\"\nip_address = \"10.10.0.2\"\n");
    ASSERT_TRUE(config) << config.error().message();
    const SharedSnapshot snapshot = make_config_snapshot(std::move(*config));
    const auto replays = std::make_shared<ReplayGuard>();
    auto settings = build_connection_settings(snapshot, std::nullopt, replays);
    EXPECT_EQ(settings.config, snapshot);  // shared, not copied
    EXPECT_EQ(settings.replays, replays);  // one for the process
    EXPECT_EQ(settings.config->mtu(), 1);  // the low 16 bits, unchecked
}

}  // namespace
}  // namespace velmora
