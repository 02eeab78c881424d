#pragma once
// The search for the practice server on the local network: every host of the local /24 is
// probed on the web server's port at the same time.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/json.hpp"

namespace orvalis::scanner {

struct ScannedServer {
    std::string ip;
    std::optional<std::string> hostname;  // no name lookup is made: always none
};

Json to_json(const ScannedServer& s);
Json to_json(const std::vector<ScannedServer>& list);

// Present when a TCP connection to ip:SERVER_PORT opened within 400 ms.
asio::awaitable<std::optional<ScannedServer>> probe_server(std::string ip);

// Less-than by the host number (the last piece of the address); a piece that is not a number
// up to 255 counts as 0.
bool compare_scan_results(const ScannedServer& a, const ScannedServer& b);

// Probes hosts 1 to 254 behind the first three numbers of `local_ipv4`, all at once, and answers
// those that accepted, by host number. An address without four pieces gives the empty list.
asio::awaitable<std::vector<ScannedServer>> scan_servers(std::string local_ipv4);

}  // namespace orvalis::scanner
