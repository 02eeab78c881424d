#include "shell/gtk/bridge.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "shell/gtk/address_opener.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/main_thread.hpp"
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

const char* const PAGE_ALLOW_LIST[] = {"orvalis://localhost/*", nullptr};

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
    const char* uri = webkit_web_view_get_uri(vb->view);
    if (!uri || !is_program_page(uri) || !jsc_value_is_string(value)) {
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

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
        const char* view_uri = webkit_web_view_get_uri(view);
        const char* frame_uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
        if (!subframe_allowed(view_uri ? view_uri : "", frame_uri ? frame_uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target ? target : "";
    const bool external = uri.rfind("mailto:", 0) == 0 || uri.rfind("tel:", 0) == 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || external) {
        // The program has no other windows: an address a page asks to open elsewhere goes to the
        // system's default application when the user asked for it.
        if (webkit_navigation_action_is_user_gesture(action) && openable_address(uri)) (void)open_address(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto name = page_file_name(path ? path : "");
    std::optional<std::string_view> bytes;
    if (uri && is_program_page(uri) && name) bytes = pages::find(*name);
    if (!bytes) {
        const GErrorOwner err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Page introuvable : %s", path ? path : ""));
        webkit_uri_scheme_request_finish_error(request, err.get());
        return;
    }
    const GObjectRef<GInputStream> stream(
        g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr));
    const GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    const std::string type = content_type_for(*name);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes in the headers too: the nosniff check reads it there.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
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
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    return view;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The text of {"event":…,"payload":…}, handed over as one string, parsed by the page half.
    const Json text = fmt::format(R"({{"event":{},"payload":{}}})", to_compact(Json(event)), payload_json);
    return "globalThis.orvalisDeliver && globalThis.orvalisDeliver(" + to_compact(text) + ");";
}

}  // namespace orvalis::shell::gtk::bridge
