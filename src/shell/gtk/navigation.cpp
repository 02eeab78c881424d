#include "shell/gtk/navigation.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <vector>

#include "shell/gtk/address_opener.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/origin.hpp"

namespace orvalis::shell::gtk::navigation {
namespace {

constexpr const char* STATE_KEY = "orvalis-navigation";

struct ViewState {
    std::string own_page;
    std::vector<std::string> requested;  // the program's own loads, in the order asked, before their decision
    std::string shown;                   // the committed document
    std::string admitted;                // the address of the scheme last let in, until its document is asked for
    bool interrupted = false;            // the interruption page was put in since another document was shown
    SchemeAnswers answers;
};

ViewState* state(WebKitWebView* view) {
    return view ? static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), STATE_KEY)) : nullptr;
}

std::string uri_of(WebKitWebView* view) {
    const char* u = webkit_web_view_get_uri(view);
    return u ? u : "";
}

Starter starter_of(ViewState& s, WebKitNavigationAction* action, const std::string& target) {
    if (webkit_navigation_action_is_redirect(action)) return Starter::Redirect;
    switch (webkit_navigation_action_get_navigation_type(action)) {
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return Starter::History;
        case WEBKIT_NAVIGATION_TYPE_OTHER:
            // The program's loads are of this type; a page's script is too, so the address the
            // program asked for is what tells them apart. Decisions come in the order the loads
            // were asked: a load asked before this one whose decision has not come never will.
            if (auto it = std::find(s.requested.begin(), s.requested.end(), target); it != s.requested.end()) {
                s.requested.erase(s.requested.begin(), it + 1);
                return Starter::Program;
            }
            break;
        default: break;
    }
    // Program pages hold no frame from elsewhere: what starts here is the program's page.
    return is_program_page(s.shown) ? Starter::ProgramPage : Starter::Other;
}

// One of the shell's pages, once the signal at hand is out of the way; nothing for a view gone
// meanwhile.
void show_shell_page(WebKitWebView* view, const char* page) {
    auto* weak = g_new0(GWeakRef, 1);
    g_weak_ref_init(weak, view);
    post_to_main([weak, page] {
        if (auto* v = static_cast<WebKitWebView*>(g_weak_ref_get(weak))) {
            open(v, page);
            g_object_unref(v);
        }
        g_weak_ref_clear(weak);
        g_free(weak);
    });
}

bool decide_response(WebKitWebView* view, WebKitResponsePolicyDecision* rd) {
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) return false;
    const ViewState* s = state(view);
    const std::string shown = s ? s->shown : uri_of(view);
    const char* frame_uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    return !subframe_allowed(shown, frame_uri ? frame_uri : "");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!decide_response(view, WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    const char* target_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = target_uri ? target_uri : "";
    // A redirect to such an address is no request of the user's: the rule below refuses it.
    const bool external = is_external_address(target) && !webkit_navigation_action_is_redirect(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || external) {
        // The program has no other windows: an address a page asks to open elsewhere goes to the
        // system's default application when the user asked for it.
        if (webkit_navigation_action_is_user_gesture(action) && openable_address(target)) (void)open_address(target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    ViewState* s = state(view);
    if (!s) return FALSE;
    const Starter starter = starter_of(*s, action, target);
    if (!navigation_allowed(s->own_page, target, starter)) {
        webkit_policy_decision_ignore(decision);
        // The window stays where it is when that is its own page; anything else (a page from
        // elsewhere, or the page that waits for the redirected load) gives way to the refusal
        // page, which leads back.
        if (!is_shell_page(target) && (starter == Starter::Redirect || s->shown != s->own_page))
            show_shell_page(view, REFUSAL_PAGE);
        return TRUE;
    }
    if (is_page_scheme(target)) s->admitted = target;
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (ViewState* s = state(view)) {
        s->shown = uri_of(view);
        // A document the back/forward cache brings back was never asked for; a load of the
        // program's still undecided now was replaced by the one shown.
        s->admitted.clear();
        s->requested.clear();
        if (s->shown != INTERRUPTION_PAGE) s->interrupted = false;
    }
}

// Unlike a commit, a failure leaves the program's loads as they are: the refusal page asked for
// after a refused redirect is still to be decided when that redirect's load fails here.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* failing, GError* error, gpointer) {
    ViewState* s = state(view);
    if (!s) return FALSE;
    s->admitted.clear();
    // A load refused here, or given up for another, leaves the window on a page that works.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    // A web address that does not answer gets the engine's own page. Any other address (one that
    // a redirect the engine stops by itself names, a scheme nothing serves) would leave the
    // engine's bare error page: the refusal page, which leads back, stands in its place.
    const std::string uri = failing ? failing : "";
    if (is_web_address(uri) || is_page_scheme(uri)) return FALSE;
    show_shell_page(view, REFUSAL_PAGE);
    return TRUE;
}

// A page whose web process ended would leave the window blank: the shell's page that leads back
// stands in its place, once; should that page stop too, the window is left alone rather than
// caught in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    ViewState* s = state(view);
    if (!s) return;
    // The loads on their way went with the process.
    s->requested.clear();
    s->admitted.clear();
    if (s->interrupted) return;
    s->interrupted = true;
    show_shell_page(view, INTERRUPTION_PAGE);
}

}  // namespace

void guard(WebKitWebView* view, std::string own_page) {
    auto* s = new ViewState{std::move(own_page)};
    g_object_set_data_full(G_OBJECT(view), STATE_KEY, s, [](gpointer p) { delete static_cast<ViewState*>(p); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
}

void open(WebKitWebView* view, const std::string& uri) {
    if (ViewState* s = state(view)) s->requested.push_back(uri);
    webkit_web_view_load_uri(view, uri.c_str());
}

std::string own_page(WebKitWebView* view) {
    const ViewState* s = state(view);
    return s ? s->own_page : "";
}

std::string shown_page(WebKitWebView* view) {
    const ViewState* s = state(view);
    return s ? s->shown : "";
}

SchemeAnswers scheme_answers(WebKitWebView* view) {
    const ViewState* s = state(view);
    return s ? s->answers : SchemeAnswers{};
}

bool may_serve(WebKitURISchemeRequest* request) {
    ViewState* s = state(webkit_uri_scheme_request_get_web_view(request));
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!s || !uri) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    PageRequest r{uri, s->shown, s->admitted};
    r.method = method ? method : "";
    if (headers) {
        r.origin = soup_message_headers_get_one(headers, "Origin");
        r.referer = soup_message_headers_get_one(headers, "Referer");
        // The engine puts this on the requests of navigations alone, and a page cannot put it on
        // a request that does not name the page's origin.
        r.navigation = soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests") != nullptr;
    }
    const bool allowed = request_allowed(r);
    // The navigation the rule let in has its document: nothing else gets it.
    if (allowed && r.navigation) s->admitted.clear();
    if (r.navigation) ++s->answers.documents;
    ++(allowed ? s->answers.served : s->answers.refused);
    return allowed;
}

}  // namespace orvalis::shell::gtk::navigation
