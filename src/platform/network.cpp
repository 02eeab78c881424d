#include "platform/network.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/text.hpp"

namespace orvalis::platform {

asio::awaitable<bool> tcp_connects(asio::ip::address addr, std::uint16_t port, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::steady_timer timer(ex, limit);
    const asio::ip::tcp::endpoint target(addr, port);
    // Whichever ends first cancels the other: a refusal answers at once, silence at the limit.
    auto group = asio::experimental::make_parallel_group(sock.async_connect(target, asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred));
    // order[0] is the index of the operation that finished first: 0 is the connect, 1 the timer.
    auto [order, connect_ec, timer_ec] = co_await group.async_wait(asio::experimental::wait_for_one(),
                                                                   asio::use_awaitable);
    (void)timer_ec;
    // If the timer finished first, the connect was cancelled. A connect that finished first with
    // an error, such as a refusal, also counts as false.
    const bool connected = order[0] == 0 && !connect_ec;
    asio::error_code ignored;
    sock.close(ignored);
    co_return connected;
}

std::vector<unsigned> default_route_interfaces() {
    std::vector<unsigned> out;
    std::ifstream in("/proc/net/route");
    std::string line;
    // An unreadable or empty route file yields no indexes.
    if (!std::getline(in, line)) return out;  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest;
        if (!(fields >> iface >> dest)) continue;
        char* end = nullptr;
        // The destination column is hex. Only a field that parses to its end and equals zero is a
        // default route: "00000000" is kept, and any nonzero or partly numeric field is skipped.
        const unsigned long d = std::strtoul(dest.c_str(), &end, 16);
        if (end == dest.c_str() || *end != '\0' || d != 0) continue;
        // An index of 0 means the name no longer resolves, so that route is dropped. Two default
        // routes on one interface give its index twice.
        if (const unsigned idx = ::if_nametoindex(iface.c_str()); idx != 0) out.push_back(idx);
    }
    return out;
}

std::vector<Adapter> list_adapters() {
    std::vector<Adapter> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        // An address label ("eth0:1") belongs to its interface.
        std::string name = a->ifa_name;
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        const unsigned idx = ::if_nametoindex(name.c_str());
        if (idx == 0) continue;
        // getifaddrs gives one entry per address, so an adapter is added once and later entries
        // append to it in list order.
        auto it = std::find_if(out.begin(), out.end(), [&](const Adapter& x) { return x.index == idx; });
        if (it == out.end()) {
            out.push_back({idx, {}});
            it = out.end() - 1;
        }
        const sockaddr* sa = a->ifa_addr;
        if (!sa) {
            // An entry without an address is kept as none, so there is still one slot per entry.
            it->unicast.emplace_back(std::nullopt);
        } else if (sa->sa_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
            // s_addr is in network byte order, and ntohl turns it into the host-order integer that
            // address_v4 takes.
            it->unicast.emplace_back(asio::ip::address_v4(ntohl(in4->sin_addr.s_addr)));
        } else if (sa->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
            asio::ip::address_v6::bytes_type b;
            std::copy_n(in6->sin6_addr.s6_addr, 16, b.begin());
            it->unicast.emplace_back(asio::ip::address_v6(b));
        }
        // Link-layer entries are not addresses of the adapter.
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<asio::ip::address_v4> select_local_ipv4(const std::vector<unsigned>& route_interfaces,
                                                      const std::vector<Adapter>& adapters) {
    for (const auto& adapter : adapters) {
        if (std::find(route_interfaces.begin(), route_interfaces.end(), adapter.index) == route_interfaces.end())
            continue;
        for (const auto& addr : adapter.unicast)
            if (addr && addr->is_v4()) return addr->to_v4();
    }
    return std::nullopt;
}

std::string find_local_ipv4() {
    const auto routes = default_route_interfaces();
    // Without a default route there is nothing to match, so the adapters are not listed.
    if (routes.empty()) return "0.0.0.0";
    const auto addr = select_local_ipv4(routes, list_adapters());
    return addr ? addr->to_string() : "0.0.0.0";
}

std::string host_name() {
    // Room for the longest name and its terminator: given less, gethostname fails on it.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) return "localhost";
    // The buffer is one byte longer than the longest name, and forcing its last byte to zero keeps
    // the string from running past it even if a truncated name came back unterminated.
    buf[HOST_NAME_MAX] = '\0';
    std::string name(buf);
    if (!text::is_valid_utf8(name)) return "localhost";
    return name;
}

}  // namespace orvalis::platform
