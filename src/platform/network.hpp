#pragma once
// The machine's network facts (default routes, adapters and their addresses) and a TCP probe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace orvalis::platform {

// True when a TCP connection to addr:port opens within `limit`; it is closed at once, nothing
// is sent. Refusal, any error or the time-out answer false. Holds no thread while it waits.
asio::awaitable<bool> tcp_connects(asio::ip::address addr, std::uint16_t port, std::chrono::milliseconds limit);

// One network adapter as the system lists it, with its unicast addresses in list order (an
// entry without an address is kept as none).
struct Adapter {
    unsigned index = 0;
    std::vector<std::optional<asio::ip::address>> unicast;
};

// Interface indexes of the routes towards 0.0.0.0, in route-table order (/proc/net/route).
std::vector<unsigned> default_route_interfaces();

// The adapters in the system's order (getifaddrs), each with its addresses.
std::vector<Adapter> list_adapters();

// The first IPv4 address of the first adapter, in adapter order, that carries a default route;
// route metrics and the order of the routes play no part. None when there is no such address.
std::optional<asio::ip::address_v4> select_local_ipv4(const std::vector<unsigned>& route_interfaces,
                                                      const std::vector<Adapter>& adapters);

// The machine's local IPv4 address as dotted text, or "0.0.0.0".
std::string find_local_ipv4();

// The host name as the system gives it, or "localhost" when it cannot be read or is not text.
std::string host_name();

}  // namespace orvalis::platform
