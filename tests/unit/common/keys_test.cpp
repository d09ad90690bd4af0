// X25519 key agreement and BLAKE3 key derivation.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hex_util.hpp"
#include "support/needs.hpp"
#include "velmora/crypto.hpp"
#include "velmora/tls.hpp"

using namespace velmora;
using wire_test::fixed;
using wire_test::hex;
using wire_test::key32;
using wire_test::to_hex;

TEST(X25519, Rfc7748Section61) {
    const Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = x25519_public_key(alice);
    const auto bob_pub = x25519_public_key(bob);
    EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(to_hex(x25519_shared_secret(alice, bob_pub).span()), shared);
    EXPECT_EQ(to_hex(x25519_shared_secret(bob, alice_pub).span()), shared);
}

TEST(X25519, ClampingAndPeerKeyTopBit) {
    Key32 secret = generate_x25519_secret();
    Key32 unclamped = secret;
    unclamped.data()[0] ^= 0x07;
    unclamped.data()[31] ^= 0xC0;
    EXPECT_EQ(x25519_public_key(secret), x25519_public_key(unclamped));

    auto peer = x25519_public_key(generate_x25519_secret());
    auto flipped = peer;
    flipped[31] ^= 0x80;
    EXPECT_EQ(to_hex(x25519_shared_secret(secret, peer).span()),
              to_hex(x25519_shared_secret(secret, flipped).span()));

    const PublicKey32 zero{};
    EXPECT_EQ(to_hex(x25519_shared_secret(secret, zero).span()), std::string(64, '0'));
}

// Every case, the all-zero results of small-order keys and the non-canonical
// u-coordinates included, must give its published shared value.
TEST(X25519, WycheproofVectors) {
    const auto doc = wire_test::load_vector_json("wycheproof_x25519_test.json");
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const Key32 priv = key32(t["private"].get<std::string>());
            const auto pub = fixed<32>(t["public"].get<std::string>());
            EXPECT_EQ(to_hex(x25519_shared_secret(priv, pub).span()), t["shared"].get<std::string>())
                << "tcId " << t["tcId"] << " " << t["comment"];
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(X25519, SecretsAreFresh) {
    EXPECT_NE(to_hex(generate_x25519_secret().span()), to_hex(generate_x25519_secret().span()));
}

namespace {

// Makes getrandom fail with EIO, for the calling thread only (a seccomp
// filter without thread sync stays on the thread that installs it).
bool break_getrandom_in_this_thread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// A failing random source must surface as the task-ending exception, never
// as a zero or stale secret and never by ending the process.
TEST(RandomSource, FailureThrowsInsteadOfReturningWeakBytes) {
    bool installed = false;
    std::string secret_error, hello_error;
    std::thread worker([&] {
        installed = break_getrandom_in_this_thread();
        if (!installed) return;
        try {
            (void)generate_x25519_secret();
        } catch (const RandomSourceError& e) {
            secret_error = e.what();
        }
        try {
            (void)build_tls_server_hello(TlsClientHello{});
        } catch (const RandomSourceError& e) {
            hello_error = e.what();
        }
    });
    worker.join();
    VELMORA_NEEDS(installed, "seccomp filters");
    EXPECT_NE(secret_error.find("getrandom"), std::string::npos) << secret_error;
    EXPECT_EQ(hello_error, "Failed to generate random bytes");
    // Other threads are unaffected.
    EXPECT_NO_THROW((void)generate_x25519_secret());
}

TEST(DeriveKeys, Blake3DeriveKeyVectors) {
    // The derivation behind both key functions, under the vectors' context;
    // the material is fed in two pieces to show that pieces hash as one.
    const auto doc = wire_test::load_vector_json("blake3_test_vectors.json");
    const std::string context = doc["context_string"];
    for (const auto& c : doc["cases"]) {
        const std::size_t len = c["input_len"];
        Bytes input(len);
        for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
        const std::string expected = c["derive_key"].get<std::string>().substr(0, 64);
        const std::size_t half = len / 2;
        const Key32 key =
            detail::blake3_derive_key(context, {ByteSpan(input).first(half), ByteSpan(input).subspan(half)});
        EXPECT_EQ(to_hex(key.span()), expected) << len;
    }
}

namespace {

std::string b3sum_derive(const std::string& context, ByteSpan material) {
    const auto path =
        std::filesystem::temp_directory_path() / ("wire_keys_test_" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(material.data()),
                  static_cast<std::streamsize>(material.size()));
    }
    const std::string cmd = "b3sum --derive-key '" + context + "' --no-names " + path.string();
    std::string result;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) result += buf;
        ::pclose(p);
    }
    std::filesystem::remove(path);
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
    return result;
}

}  // namespace

TEST(DeriveKeys, MatchB3sumWithTheProtocolContexts) {
    EXPECT_EQ(std::strlen(PRE_AUTH_KEY_CONTEXT), 16u);
    EXPECT_EQ(std::strlen(S2C_KEY_CONTEXT), 11u);
    EXPECT_EQ(std::strlen(C2S_KEY_CONTEXT), 11u);

    const Key32 shared = generate_x25519_secret();
    const auto client = x25519_public_key(generate_x25519_secret());
    const auto server = x25519_public_key(generate_x25519_secret());
    Bytes material(shared.span().begin(), shared.span().end());
    material.insert(material.end(), client.begin(), client.end());
    material.insert(material.end(), server.begin(), server.end());

    const SessionKeys keys = derive_session_keys(shared, client, server);
    EXPECT_EQ(to_hex(keys.s2c.span()), b3sum_derive(S2C_KEY_CONTEXT, material));
    EXPECT_EQ(to_hex(keys.c2s.span()), b3sum_derive(C2S_KEY_CONTEXT, material));
    EXPECT_EQ(to_hex(derive_pre_auth_key(client).span()), b3sum_derive(PRE_AUTH_KEY_CONTEXT, client));
}

TEST(DeriveKeys, DirectionsAndRolesGiveDifferentKeys) {
    const Key32 shared = generate_x25519_secret();
    const auto a = x25519_public_key(generate_x25519_secret());
    const auto b = x25519_public_key(generate_x25519_secret());
    const SessionKeys keys = derive_session_keys(shared, a, b);
    const SessionKeys again = derive_session_keys(shared, a, b);
    const SessionKeys swapped = derive_session_keys(shared, b, a);
    EXPECT_NE(to_hex(keys.s2c.span()), to_hex(keys.c2s.span()));
    EXPECT_EQ(to_hex(keys.s2c.span()), to_hex(again.s2c.span()));
    EXPECT_EQ(to_hex(keys.c2s.span()), to_hex(again.c2s.span()));
    EXPECT_NE(to_hex(keys.s2c.span()), to_hex(swapped.s2c.span()));
    EXPECT_NE(to_hex(keys.c2s.span()), to_hex(swapped.c2s.span()));
    EXPECT_EQ(to_hex(derive_pre_auth_key(a).span()), to_hex(derive_pre_auth_key(a).span()));
    EXPECT_NE(to_hex(derive_pre_auth_key(a).span()), to_hex(derive_pre_auth_key(b).span()));
}

// Fixed inputs, fixed outputs: a changed label text, material order or
// length fails here even though the code would still agree with itself.
// Inputs are the RFC 7748 section 6.1 example (the shared secret, Alice's
// public key as the client's, Bob's as the server's). The outputs were made
// with the b3sum tool, not with this code, from the labels written out:
//   printf '%s' "$shared$client$server" | xxd -r -p | b3sum --derive-key vpn-s2c-key --no-names
//   printf '%s' "$shared$client$server" | xxd -r -p | b3sum --derive-key vpn-c2s-key --no-names
//   printf '%s' "$client" | xxd -r -p | b3sum --derive-key vpn-pre-auth-key --no-names
TEST(DeriveKeys, KnownAnswers) {
    const Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    const auto client = fixed<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const auto server = fixed<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

    const SessionKeys keys = derive_session_keys(shared, client, server);
    EXPECT_EQ(to_hex(keys.s2c.span()), "6ebbce8e6e2efad87e686cd81bbcd6911982c27aa39ff278fe203c7e33d71a31");
    EXPECT_EQ(to_hex(keys.c2s.span()), "5123c97c487a904a47cae077937a5a0c8986d60e69bb7f265db2d0c1116228ad");
    EXPECT_EQ(to_hex(derive_pre_auth_key(client).span()),
              "9a3a755b5bbe45ec454302f8bef5215d179bb26cd3132166c0d67f4d292223b4");
}
