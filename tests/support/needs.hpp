// Tests that need something of the machine (root, network namespaces, nginx,
// seccomp) say so with VELMORA_NEEDS instead of skipping by hand: on a
// developer's machine without it they are skipped, but under CI (the
// variable CI set and not empty), where everything they need is installed,
// a missing facility fails the test, so that a run never stays green while
// running nothing. Skips that are part of a test's design (a check that
// means nothing under the sanitizers) still use GTEST_SKIP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::test {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace velmora::test

// Returns from the test (or its SetUp) unless `available`; `what` names
// what is missing.
#define VELMORA_NEEDS(available, what)                  \
    if (available) {                                    \
    } else if (::velmora::test::under_ci())             \
        GTEST_FAIL() << "missing under CI: " << (what); \
    else                                                \
        GTEST_SKIP() << "needs " << (what)

// Whether this build runs under AddressSanitizer or ThreadSanitizer: g++
// announces them with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang
// only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_UNDER_TSAN 1
#endif
#endif
