#pragma once
// The practice's web server: its process (probe, start, stop, restart) and the `server.port`
// line of its configuration file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/installation.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::lighttpd {

// The pause after a start, before the server is taken to answer.
inline constexpr auto START_SETTLE_DELAY = std::chrono::seconds(2);

// What the configuration says about the port.
struct PortCheckResult {
    std::string chemin;                        // the configuration file's path
    std::optional<std::uint16_t> port_actuel;  // from the first valid port line
    std::uint16_t port_attendu = platform::SERVER_PORT;
    bool conforme = false;              // port_actuel == SERVER_PORT
    std::optional<std::string> erreur;  // null whenever a port was read
};

Json to_json(const PortCheckResult& r);

// True when something accepts a TCP connection on 127.0.0.1:SERVER_PORT within 800 ms.
// Holds no thread while it waits; never fails.
asio::awaitable<bool> is_lighttpd_running();

// Launches the installation's web server in its own session without waiting for it.
// Success means only that the launch happened.
Result<void> start_lighttpd(const platform::Installation& inst);

// Ends (SIGKILL) every process started as the installation's executable, however it was started
// and whatever user it now runs as, and its descendants (the FastCGI workers), nothing else; then
// waits until they are gone. One that this user may not signal (another account's, when not run
// as root) is left out. Nothing running counts as success; a process that cannot be signalled or
// survives gives "Arrêt échoué (code inconnu).". Blocks the calling thread meanwhile (up to 5 s):
// a coroutine awaits stop_lighttpd_task instead.
Result<void> stop_lighttpd(const platform::Installation& inst);

// stop_lighttpd on the blocking pool; a task that did not complete is the error
// "Tâche d'arrêt annulée : {}".
asio::awaitable<Result<void>> stop_lighttpd_task(runtime::Runtime& rt, platform::Installation inst);

// Stop (on the blocking pool), 1 s pause, start, 2 s pause; the first error unchanged. The pauses
// hold no thread.
asio::awaitable<Result<void>> restart_lighttpd(runtime::Runtime& rt, platform::Installation inst);

// Reads the configuration file; never fails and changes nothing.
PortCheckResult check_lighttpd_port(const platform::Installation& inst);

// Rewrites the configuration file so that its first port line carries `port`; later port lines
// are commented out. The file is replaced atomically where it really is, reached through links
// only when each is root's or this user's and leads to what they own; otherwise
// "Écriture impossible : {}" with the reason, and nothing is written.
Result<void> rewrite_lighttpd_port(const platform::Installation& inst, std::uint16_t port);

// The text rules behind the two above, over the file's (valid UTF-8) text.
std::optional<std::uint16_t> port_from_text(std::string_view text);
std::string rewrite_port_text(std::string_view text, std::uint16_t port);

}  // namespace orvalis::lighttpd
