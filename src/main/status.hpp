#pragma once
// What kind of machine this is and whether its web server answers, read afresh on each call.
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "main/app.hpp"
#include "util/json.hpp"

namespace orvalis::status {

struct ServerStatus {
    bool est_serveur_legacy = false;  // the installation root is a directory
    bool lighttpd_actif = false;      // the local web server accepted a connection
    std::string hostname;
    std::string ip_locale;
    std::uint16_t port = platform::SERVER_PORT;
};

Json to_json(const ServerStatus& s);

// The machine's local IPv4 address, or the one the application was told to use.
std::string local_ipv4(const App& app);

// Never fails: every fault becomes its fallback value.
asio::awaitable<ServerStatus> read_server_status(const App& app);

}  // namespace orvalis::status
