/*
 * Checks three helpers: the ordering of scanned servers, the choice of the local IPv4 address, and
 * host name reading. compare_scan_results is a less-than on the number after the last dot of the
 * address, used here with std::stable_sort. select_local_ipv4 takes the interface numbers that
 * carry a default route, plus the adapters with their address slots. host_name is read in forked
 * children, each of which sets its own name in a fresh UTS namespace.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "network/scanner/scanner.hpp"
#include "platform/network.hpp"

using namespace orvalis;
using asio::ip::make_address;

TEST(ScanOrder, HostNumberKey) {
    // (a, b, a sorts before b)
    const struct {
        const char* a;
        const char* b;
        bool before;
    } cases[] = {
        {"192.168.1.5", "192.168.1.40", true},
        {"192.168.1.40", "192.168.1.5", false},
        {"10.0.0.9", "192.168.1.10", true},  // only the last piece counts
        {"1.1.1.7", "9.9.9.7", false},
        {"1.1.1.+7", "1.1.1.8", true},
        {"1.1.1.007", "1.1.1.8", true},
        {"1.1.1.256", "1.1.1.1", true},  // above 255: key 0
        {"1.1.1.-1", "1.1.1.1", true},
        {"1.1.1.", "1.1.1.1", true},
        {"1.1.1.+", "1.1.1.1", true},
        {"1.1.1.++1", "1.1.1.1", true},
        {"1.1.1.1a", "1.1.1.1", true},
        {"1.1.1.255", "1.1.1.254", false},
        {"1.1.1.0", "1.1.1.x", false},  // both 0
        {"7", "8", true},               // no dot: the whole text is the piece
    };
    // Each server is built from its address text and an empty host name.
    for (const auto& c : cases)
        EXPECT_EQ(scanner::compare_scan_results({c.a, {}}, {c.b, {}}), c.before) << c.a << " < " << c.b;
}

// The keys are 9, 0, 9, 0 and 1. stable_sort must keep x.300 before y. and a.9 before b.9, since
// their keys tie.
TEST(ScanOrder, StableForEqualKeys) {
    std::vector<scanner::ScannedServer> v{{"a.9", {}}, {"x.300", {}}, {"b.9", {}}, {"y.", {}}, {"c.1", {}}};
    std::stable_sort(v.begin(), v.end(), scanner::compare_scan_results);
    std::vector<std::string> ips;
    for (auto& s : v) ips.push_back(s.ip);
    EXPECT_EQ(ips, (std::vector<std::string>{"x.300", "y.", "c.1", "a.9", "b.9"}));
    // An empty host name is written as JSON null.
    EXPECT_EQ(to_compact(scanner::to_json(v[2])), R"({"ip":"c.1","hostname":null})");
}

// The rule the cases expect: walk the adapters in their own order and take the first whose number
// appears in routes and that holds an IPv4 address. Its first IPv4 slot is returned, passing over
// empty slots and IPv6 addresses.
TEST(LocalAddress, FirstAdapterWithADefaultRoute) {
    using platform::Adapter;
    const auto v4 = [](const char* s) { return std::optional(make_address(s)); };
    const Adapter lo{1, {v4("127.0.0.1"), v4("::1")}};
    const Adapter eth{2, {std::nullopt, v4("fe80::1"), v4("192.168.1.20"), v4("192.168.1.21")}};
    const Adapter wifi{3, {v4("10.0.0.7")}};
    const Adapter bare{4, {v4("fe80::2")}};
    const struct {
        std::vector<unsigned> routes;
        std::vector<Adapter> adapters;
        const char* expected;  // null: none
    } cases[] = {
        {{2}, {lo, eth, wifi}, "192.168.1.20"},
        {{3, 2}, {lo, eth, wifi}, "192.168.1.20"},  // adapter order, not route order
        {{3, 2}, {lo, wifi, eth}, "10.0.0.7"},
        {{4, 3}, {lo, bare, wifi}, "10.0.0.7"},  // the first has no IPv4 address
        {{4}, {lo, bare}, nullptr},
        {{}, {lo, eth}, nullptr},
        {{9}, {lo, eth}, nullptr},
        {{2, 2}, {eth}, "192.168.1.20"},
        {{2}, {}, nullptr},
    };
    for (const auto& c : cases) {
        auto got = platform::select_local_ipv4(c.routes, c.adapters);
        // The streamed address is evaluated only when the check fails, that is, only when got
        // holds a value.
        if (!c.expected)
            EXPECT_FALSE(got) << got->to_string();
        else
            EXPECT_EQ(got ? got->to_string() : "none", c.expected);
    }
}

// The lengths are 1, 63 and HOST_NAME_MAX, which is 64 on Linux.
TEST(HostName, NamesUpToTheLinuxMaximum) {
    // Each name is set in a UTS namespace of a child of its own, so the machine's stays as it is.
    for (const std::size_t length : {std::size_t{1}, std::size_t{63}, std::size_t{HOST_NAME_MAX}}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'h');
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Exit code 2 means the namespace or the name could not be set, and 1 means a wrong
            // reading. _exit keeps the child from running the test framework's exit handlers.
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(2);
            ::_exit(orvalis::platform::host_name() == name ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Only an unusable namespace skips; a name that was read wrongly still fails below.
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a name of " << length << " characters was not read";
    }
}
