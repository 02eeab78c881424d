#pragma once
// A reading given little memory: in a child process (a death test) whose address space may grow
// by a given room only, so that a reading that needs more fails there for want of memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace test_support {

// The sanitizers reserve address space of their own: no room can be measured under them.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Lets the process's address space grow by `room` bytes beyond its size now, no more.
inline void limit_growth(std::size_t room) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const auto size = static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + room);
    const rlimit limit{size, size};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
}

}  // namespace test_support

// Expects `condition` to hold when it is evaluated with `room` bytes of address space to spare
// (what it reads must be made before). Skips the test under the sanitizers.
#define EXPECT_WITHIN_ROOM(room, condition)                                                      \
    do {                                                                                         \
        if (::test_support::sanitized()) GTEST_SKIP() << "the sanitizers reserve address space"; \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                          \
        EXPECT_EXIT(                                                                             \
            {                                                                                    \
                ::test_support::limit_growth(room);                                              \
                std::_Exit((condition) ? 0 : 1);                                                 \
            },                                                                                   \
            ::testing::ExitedWithCode(0), "");                                                   \
    } while (false)
