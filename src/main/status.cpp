/*
 * Reads the machine's status afresh on each call: the server test first, the web server probe only
 * on a server machine (otherwise false), then the host name and local address; to_json copies the
 * five fields under the same names.
 */
#include "main/status.hpp"

#include "legacy/lighttpd/lighttpd.hpp"
#include "platform/network.hpp"

namespace orvalis::status {

Json to_json(const ServerStatus& s) {
    Json j;
    j["est_serveur_legacy"] = s.est_serveur_legacy;
    j["lighttpd_actif"] = s.lighttpd_actif;
    j["hostname"] = s.hostname;
    j["ip_locale"] = s.ip_locale;
    j["port"] = s.port;
    return j;
}

std::string local_ipv4(const App& app) {
    // A configured override always wins over the address the platform finds.
    if (app.local_ipv4_override) return *app.local_ipv4_override;
    return platform::find_local_ipv4();
}

asio::awaitable<ServerStatus> read_server_status(const App& app) {
    ServerStatus s;
    s.est_serveur_legacy = platform::is_server_machine(app.inst);
    if (s.est_serveur_legacy) s.lighttpd_actif = co_await lighttpd::is_lighttpd_running();
    s.hostname = platform::host_name();
    s.ip_locale = local_ipv4(app);
    co_return s;
}

}  // namespace orvalis::status
