/*
 * Builds the HTTP mode's bridge: a JavaScript text that defines a frozen, non-configurable
 * `window.orvalis`. Its `invoke` posts `{cmd, args}` as JSON to /invoke and resolves with the
 * reply's `ok` member, or rejects with its `err` text. Its `listen` opens an EventSource on
 * /events and passes on only messages whose `event` matches. `with_bridge` adds a script tag for
 * that file to index.html so that it loads before main.js.
 */
#include "serve_bridge.hpp"

#include <fmt/format.h>

namespace orvalis::harness {

namespace {

// Rejections are always plain strings: `texte` flattens errors, and a reply without `ok` or a
// string `err` becomes a fixed message. A null or undefined `args` is sent as `{}`. Each `listen`
// call opens its own stream. It resolves with a closing function on the first open. An error
// before that rejects, and later errors are ignored.
constexpr std::string_view SCRIPT = R"JS("use strict";
// Bridge of the harness's HTTP mode: the same contract as the desktop shell's.
(function () {
    function texte(e) {
        if (typeof e === "string") return e;
        if (e && typeof e.message === "string") return e.message;
        return String(e);
    }

    function invoke(cmd, args) {
        const body = JSON.stringify({ cmd: cmd, args: args === undefined || args === null ? {} : args });
        return fetch("/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: body })
            .then((r) => r.json())
            .catch((e) => { throw texte(e); })
            .then((reponse) => {
                if (reponse && Object.prototype.hasOwnProperty.call(reponse, "ok")) return reponse.ok;
                throw reponse && typeof reponse.err === "string" ? reponse.err : "Réponse invalide.";
            });
    }

    function listen(evenement, handler) {
        return new Promise((resolve, reject) => {
            const source = new EventSource("/events");
            let ouvert = false;
            source.addEventListener("message", (m) => {
                let donnee;
                try {
                    donnee = JSON.parse(m.data);
                } catch (e) {
                    return;
                }
                if (donnee && donnee.event === evenement) handler({ event: evenement, payload: donnee.payload });
            });
            source.addEventListener("open", () => {
                if (ouvert) return;
                ouvert = true;
                resolve(() => { source.close(); });
            });
            source.addEventListener("error", () => {
                if (ouvert) return;
                source.close();
                reject("Flux d'événements indisponible.");
            });
        });
    }

    Object.defineProperty(window, "orvalis", {
        value: Object.freeze({ invoke: invoke, listen: listen }),
        writable: false,
        configurable: false,
    });
})();
)JS";

}  // namespace

std::string_view bridge_script() { return SCRIPT; }

std::string with_bridge(std::string_view index_html) {
    const std::string tag = fmt::format("<script src=\"{}\"></script>\n", BRIDGE_SCRIPT_NAME);
    std::string html(index_html);
    // The match is exact, with double quotes and `src` first, so a main.js tag written otherwise
    // is not found and the next fallback applies.
    std::size_t at = html.find("<script src=\"main.js\"");
    // With no main.js tag, the bridge goes before the last `</body>` so that it still runs before
    // later page scripts.
    if (at == std::string::npos) at = html.rfind("</body>");
    // With neither marker, the tag is appended after all existing content.
    if (at == std::string::npos) return html + tag;
    html.insert(at, tag);
    return html;
}

}  // namespace orvalis::harness
