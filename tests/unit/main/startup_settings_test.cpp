// What a connection copies out of the running configuration.
#include <gtest/gtest.h>

#include "main/server_state.hpp"

namespace velmora {
namespace {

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
        auto config = parse_config("[server]\n[network]\n" + c.stealth_table);
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(build_connection_settings(*config, c.option).camouflage, c.camouflage);
    }
}

TEST(ConnectionSettings, CopiesPeersAndHandshakeResponseValues) {
    auto config = parse_config(
        "[server]\npublic_addr = \"vpn.example\"\nfallbacks = [\"192.0.2.1\", \"2001:db8::1\"]\n"
        "[network]\nmtu = 65537\ndns = [\"1.1.1.1\"]\n"
        "[[peers]]\npeer_id = \"a\"\npublic_key = \"00\"\nip_address = \"10.10.0.2\"\nenabled = false\n");
    ASSERT_TRUE(config) << config.error().message();
    auto settings = build_connection_settings(*config, std::nullopt);
    EXPECT_EQ(settings.peers, config->peers);
    EXPECT_EQ(settings.mtu, 1);  // the low 16 bits, unchecked
    EXPECT_EQ(settings.dns, config->network.dns);
    EXPECT_EQ(settings.fallbacks, config->server.fallbacks);
    EXPECT_EQ(settings.public_addr, std::optional<std::string>("vpn.example"));
}

}  // namespace
}  // namespace velmora
