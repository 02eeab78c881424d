/*
 * Finds web servers on the local /24. scan_servers takes the first three numbers of the local
 * address and spawns a probe for each host from 1 to 254 at once; each probe tries a TCP
 * connection to SERVER_PORT within LAN_PROBE_TIMEOUT. Every completion handler stores a hit in its
 * host's slot of a shared Gather and decrements a counter; the last one to finish sends on a
 * channel that wakes the search. The filled slots are then collected in host order.
 */
#include "network/scanner/scanner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/installation.hpp"
#include "platform/network.hpp"

namespace orvalis::scanner {
namespace {

constexpr auto LAN_PROBE_TIMEOUT = std::chrono::milliseconds(400);
constexpr int FIRST_HOST = 1;
constexpr int LAST_HOST = 254;

// Empty pieces are kept: "10..1" gives three pieces and "" gives one, so the four-piece check
// counts dots, not numbers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

unsigned host_key(std::string_view ip) {
    std::string_view piece = ip.substr(ip.rfind('.') == std::string_view::npos ? 0 : ip.rfind('.') + 1);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    unsigned v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 255) return 0;
    }
    return v;
}

// Results of the probes, gathered by host number; the last probe to end wakes the search.
struct Gather {
    explicit Gather(const asio::any_io_executor& ex) : done(ex, 1) {}
    std::mutex mu;
    // One slot per host; host n goes into slot n - FIRST_HOST, 254 slots in all.
    std::vector<std::optional<ScannedServer>> slots{LAST_HOST - FIRST_HOST + 1};
    // Probes still running; the handler that takes it from 1 to 0 is the last.
    std::atomic<int> left{LAST_HOST - FIRST_HOST + 1};
    // Buffer size 1 lets the single try_send succeed even before the search awaits the receive.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
};

}  // namespace

Json to_json(const ScannedServer& s) {
    Json j;
    j["ip"] = s.ip;
    j["hostname"] = opt_json(s.hostname);
    return j;
}

Json to_json(const std::vector<ScannedServer>& list) {
    Json j = Json::array();
    for (const auto& s : list) j.push_back(to_json(s));
    return j;
}

asio::awaitable<std::optional<ScannedServer>> probe_server(std::string ip) {
    asio::error_code ec;
    const auto addr = asio::ip::make_address_v4(ip, ec);
    // An address that does not parse gives no result without any connection attempt.
    if (ec) co_return std::nullopt;
    const bool open = co_await platform::tcp_connects(addr, platform::SERVER_PORT, LAN_PROBE_TIMEOUT);
    if (!open) co_return std::nullopt;
    co_return ScannedServer{ip, std::nullopt};
}

bool compare_scan_results(const ScannedServer& a, const ScannedServer& b) { return host_key(a.ip) < host_key(b.ip); }

asio::awaitable<std::vector<ScannedServer>> scan_servers(std::string local_ipv4) {
    const auto pieces = split_dots(local_ipv4);
    if (pieces.size() != 4) co_return std::vector<ScannedServer>{};
    const std::string prefix = fmt::format("{}.{}.{}", pieces[0], pieces[1], pieces[2]);

    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Shared ownership keeps Gather alive for handlers that run after this frame moves on.
    auto gather = std::make_shared<Gather>(ex);
    for (int n = FIRST_HOST; n <= LAST_HOST; ++n) {
        auto probe = probe_server(fmt::format("{}.{}", prefix, n));
        asio::co_spawn(
            ex, std::move(probe),
            [gather, slot = n - FIRST_HOST](const std::exception_ptr& e, std::optional<ScannedServer> found) {
                // A probe that threw counts like a closed port, but still counts down below.
                if (!e && found) {
                    std::lock_guard l(gather->mu);
                    gather->slots[static_cast<size_t>(slot)] = std::move(found);
                }
                // fetch_sub returns the previous value, so exactly one handler sees 1 and wakes
                // the search.
                if (gather->left.fetch_sub(1) == 1) gather->done.try_send(asio::error_code{}, 0);
            });
    }
    co_await gather->done.async_receive(asio::use_awaitable);

    std::vector<ScannedServer> found;
    {
        std::lock_guard l(gather->mu);
        for (auto& s : gather->slots)
            if (s) found.push_back(std::move(*s));
    }
    // Slots are already in host order; the stable sort by host_key keeps that order ascending.
    std::stable_sort(found.begin(), found.end(), compare_scan_results);
    co_return found;
}

}  // namespace orvalis::scanner
