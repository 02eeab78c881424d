#include "shell/gtk/bridge.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "shell/gtk/gobject.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/message_pages.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/origin.hpp"
#include "shell/pages.hpp"
#include "util/json_read.hpp"

namespace orvalis::shell::gtk::bridge {
namespace {

// The native half, in the bridge's own script world of the program's pages (top frame only).
// It takes the one message port that the page half hands over at document start, from this very
// window, and relays calls to the message handler and events to the page half.
constexpr const char* WORLD_SCRIPT = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvalis;
  if (!handler) return;
  let port = null;
  const early = [];
  const onHandshake = (e) => {
    if (port !== null || e.source !== window || e.data !== "orvalis-bridge" || !e.ports || e.ports.length !== 1) return;
    port = e.ports[0];
    window.removeEventListener("message", onHandshake, true);
    port.onmessage = (m) => {
      const d = m.data;
      if (!d || typeof d.id !== "number" || typeof d.call !== "string") return;
      handler.postMessage(d.call).then(
        (reply) => port.postMessage({ id: d.id, reply: String(reply) }),
        (err) => port.postMessage({ id: d.id, reply: JSON.stringify({ err: String(err && err.message ? err.message : err) }) }));
    };
    for (const text of early.splice(0)) port.postMessage({ event: text });
  };
  window.addEventListener("message", onHandshake, true);
  globalThis.orvalisDeliver = (text) => {
    if (port !== null) port.postMessage({ event: text });
    else if (early.length < 1000) early.push(text);
  };
})();)JS";

// The page half: window.orvalis in the pages' own world, talking to the native half over a
// private message channel.
constexpr const char* PAGE_SCRIPT = R"JS((() => {
  "use strict";
  if (window.orvalis !== undefined) return;
  const channel = new MessageChannel();
  const port = channel.port1;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  port.onmessage = (m) => {
    const d = m.data;
    if (!d) return;
    if (typeof d.event === "string") {
      let ev;
      try { ev = JSON.parse(d.event); } catch (_) { return; }
      const subs = listeners.get(ev.event);
      if (!subs) return;
      for (const deliver of Array.from(subs)) {
        try { deliver({ event: ev.event, payload: ev.payload }); } catch (err) { console.error(err); }
      }
      return;
    }
    const p = pending.get(d.id);
    if (!p) return;
    pending.delete(d.id);
    let r;
    try { r = JSON.parse(d.reply); } catch (err) { p.reject(String(err)); return; }
    if (r !== null && typeof r === "object" && Object.prototype.hasOwnProperty.call(r, "err")) p.reject(String(r.err));
    else p.resolve(r !== null && typeof r === "object" ? r.ok : null);
  };
  const invoke = (name, args) => new Promise((resolve, reject) => {
    let call;
    try { call = JSON.stringify({ name: String(name), args: args === undefined ? {} : args }); }
    catch (err) { reject(String(err)); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    port.postMessage({ id, call });
  });
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("listen : le gestionnaire doit être une fonction");
    const name = String(event);
    const deliver = (e) => handler(e);
    let subs = listeners.get(name);
    if (!subs) { subs = new Set(); listeners.set(name, subs); }
    subs.add(deliver);
    return Promise.resolve(() => { subs.delete(deliver); });
  };
  Object.defineProperty(window, "orvalis", { value: Object.freeze({ invoke, listen }), enumerable: true });
  window.postMessage("orvalis-bridge", "*", [channel.port2]);
})();)JS";

// index.html in either mode (the pattern takes the query too); no other page of the scheme.
const char* const PAGE_ALLOW_LIST[] = {"orvalis://localhost/index.html", nullptr};

using ScriptReply = Handle<WebKitScriptMessageReply*, webkit_script_message_reply_unref>;
using UserScript = Handle<WebKitUserScript*, webkit_user_script_unref>;

// One web view's side of the bridge.
struct ViewBridge {
    WebKitWebView* view;
    const InvokeFn* invoke;
};

// A page call's answer: the envelope {"ok":VALUE} or {"err":"TEXT"} that the page half reads.
std::string envelope(const Result<std::string>& r) {
    if (r) return "{\"ok\":" + *r + "}";
    Json e;
    e["err"] = r.error();
    return to_compact(e);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
    const GObjectRef<JSCValue> v(jsc_value_new_string(ctx, text.c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
}

// A page call waiting for its answer. It is answered once: with the command's outcome, or, should
// every holder let go of it unanswered, with an error rather than a promise left hanging.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { complete(envelope(fail("Appel abandonné sans réponse."))); }

    void complete(std::string text) {
        if (answered_.exchange(true)) return;
        // The references go with the posted answer, and are dropped on the main thread.
        post_to_main([reply = std::move(reply_), ctx = std::move(ctx_), text = std::move(text)] {
            answer(reply.get(), ctx.get(), text);
        });
    }

private:
    ScriptReply reply_;
    GObjectRef<JSCContext> ctx_;
    std::atomic<bool> answered_ = false;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* vb = static_cast<ViewBridge*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    // The handler lives in the bridge's world, which only the program's pages have; the page
    // actually shown is checked all the same, and anything else is refused unseen.
    if (!is_bridge_page(navigation::shown_page(vb->view)) || !jsc_value_is_string(value)) {
        answer(reply, ctx, envelope(fail("Appel refusé : cette page n'a pas accès au programme.")));
        return TRUE;
    }
    const GChars raw(jsc_value_to_string(value));
    Json call = parse_json(raw.get()).value_or(Json(Json::value_t::discarded));
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
        answer(reply, ctx, envelope(fail("Appel invalide : le nom de la commande est attendu.")));
        return TRUE;
    }
    std::string name = call["name"].get<std::string>();
    Json args = call.contains("args") ? call["args"] : Json::object();
    if (!args.is_object()) args = Json::object();

    auto pending = std::make_shared<PendingReply>(reply, ctx);
    // Answered from whatever thread the command ends on; the answer goes out on the main thread.
    InvokeReply done = [pending](Result<std::string> r) { pending->complete(envelope(r)); };
    (*vb->invoke)(std::move(name), std::move(args), std::move(done));
    return TRUE;
}

using Bytes = Handle<GBytes*, g_bytes_unref>;

void finish(WebKitURISchemeRequest* request, int status, std::string_view type, const Bytes& body) {
    const GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
    const GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    const std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes in the headers too: the nosniff check reads it there.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the program's own documents get an answer; anything else learns nothing, not even
    // whether the name exists.
    if (!uri || !is_program_page(uri) || !navigation::may_serve(request)) {
        const GErrorOwner err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Demande refusée"));
        webkit_uri_scheme_request_finish_error(request, err.get());
        return;
    }
    const std::string own = navigation::own_page(webkit_uri_scheme_request_get_web_view(request));
    const auto made = [](std::string html) { return Bytes(g_bytes_new(html.data(), html.size())); };
    if (std::string_view(uri) == REFUSAL_PAGE) return finish(request, 200, "text/html", made(refusal_page_html(own)));
    if (std::string_view(uri) == INTERRUPTION_PAGE)
        return finish(request, 200, "text/html", made(interruption_page_html(own)));
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto name = page_file_name(path ? path : "");
    const auto bytes = name ? pages::find(*name) : std::nullopt;
    if (!bytes) return finish(request, 404, "text/html", made(unknown_page_html(own)));
    finish(request, 200, content_type_for(*name), Bytes(g_bytes_new_static(bytes->data(), bytes->size())));
}

void add_script(WebKitUserContentManager* ucm, const char* source, const char* world) {
    const UserScript script(world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                                     PAGE_ALLOW_LIST, nullptr)
                                  : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, PAGE_ALLOW_LIST,
                                                           nullptr));
    webkit_user_content_manager_add_script(ucm, script.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* ctx) {
    webkit_web_context_register_uri_scheme(ctx, PAGE_SCHEME, serve_page, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, PAGE_SCHEME);
}

WebKitWebView* new_web_view(WebKitWebContext* ctx, const InvokeFn* invoke) {
    // Ours is dropped on return: the view holds the manager.
    const GObjectRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    add_script(ucm.get(), WORLD_SCRIPT, WORLD);
    add_script(ucm.get(), PAGE_SCRIPT, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), HANDLER, WORLD);

    // A floating reference, sunk by the window that takes the view.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm.get(), nullptr));

    auto* vb = new ViewBridge{view, invoke};
    g_object_set_data_full(G_OBJECT(view), "orvalis-bridge", vb,
                           [](gpointer p) { delete static_cast<ViewBridge*>(p); });
    g_signal_connect(ucm.get(), "script-message-with-reply-received::orvalis", G_CALLBACK(on_message), vb);
    return view;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The text of {"event":…,"payload":…}, handed over as one string, parsed by the page half.
    const Json text = fmt::format(R"({{"event":{},"payload":{}}})", to_compact(Json(event)), payload_json);
    return "globalThis.orvalisDeliver && globalThis.orvalisDeliver(" + to_compact(text) + ");";
}

}  // namespace orvalis::shell::gtk::bridge
