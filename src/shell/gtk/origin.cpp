#include "shell/gtk/origin.hpp"

#include <glib.h>

#include <string>

#include "shell/gtk/gobject.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

namespace orvalis::shell::gtk {
namespace {

struct UriParts {
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;
    bool has_userinfo = false;
    int port = -1;
};

std::optional<UriParts> parse(std::string_view uri) {
    const std::string text(uri);
    const Handle<GUri*, g_uri_unref> u(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!u) return std::nullopt;
    UriParts p;
    if (const char* s = g_uri_get_scheme(u.get())) p.scheme = s;
    if (const char* h = g_uri_get_host(u.get())) p.host = h;
    if (const char* path = g_uri_get_path(u.get())) p.path = path;
    if (const char* q = g_uri_get_query(u.get())) p.query = q;
    p.has_userinfo = g_uri_get_userinfo(u.get()) != nullptr;
    p.port = g_uri_get_port(u.get());
    return p;
}

}  // namespace

std::string page_address(std::string_view relative) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return std::string(PAGE_ORIGIN) + "/" + std::string(relative);
}

bool is_program_page(std::string_view uri) {
    auto p = parse(uri);
    return p && text::ascii_lower(p->scheme) == PAGE_SCHEME && text::ascii_lower(p->host) == "localhost" &&
           !p->has_userinfo && p->port == -1;
}

bool is_page_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    return colon != std::string_view::npos && text::iequals_ascii(uri.substr(0, colon), PAGE_SCHEME);
}

bool is_bridge_page(std::string_view uri) { return is_program_page(uri) && parse(uri)->path == "/index.html"; }

bool is_admin_page(std::string_view uri) {
    if (!is_bridge_page(uri)) return false;
    const std::string query = parse(uri)->query;
    // URLSearchParams' reading: '&'-separated pairs, '+' a blank, the first `mode` decides.
    GUriParamsIter it;
    g_uri_params_iter_init(&it, query.c_str(), -1, "&", G_URI_PARAMS_WWW_FORM);
    char* name = nullptr;
    char* value = nullptr;
    while (g_uri_params_iter_next(&it, &name, &value, nullptr)) {
        const GChars n(name), v(value);
        if (n && std::string_view(n.get()) == "mode") return v && std::string_view(v.get()) == "admin";
    }
    return false;
}

bool is_shell_page(std::string_view uri) { return uri == REFUSAL_PAGE || uri == INTERRUPTION_PAGE; }

bool navigation_allowed(std::string_view own_page, std::string_view target, Starter starter) {
    if (is_page_scheme(target)) {
        if (starter == Starter::Other || starter == Starter::Redirect) return false;
        return target == own_page || is_shell_page(target);
    }
    // Elsewhere a redirect ends on the engine's bare error page, or takes the page down.
    if (starter == Starter::Redirect && !is_web_address(target)) return false;
    return !is_admin_page(own_page);
}

bool is_web_address(std::string_view uri) {
    auto p = parse(uri);
    const std::string s = p ? text::ascii_lower(p->scheme) : "";
    return s == "http" || s == "https";
}

bool is_external_address(std::string_view uri) {
    const auto has_scheme = [&](std::string_view scheme) {
        return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
               text::iequals_ascii(uri.substr(0, scheme.size()), scheme);
    };
    return has_scheme("mailto") || has_scheme("tel");
}

bool request_allowed(const PageRequest& r) {
    if (r.method != "GET") return false;
    if (r.origin && std::string_view(r.origin) != PAGE_ORIGIN) return false;
    if (r.referer && !is_program_page(r.referer)) return false;
    if (r.navigation) return !r.admitted.empty() && r.uri == r.admitted;
    return r.origin && is_program_page(r.shown);
}

std::optional<std::string> page_file_name(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    if (path.empty()) return std::string("index.html");
    if (path.find('/') != std::string_view::npos || path.find('\\') != std::string_view::npos || path == "." ||
        path == "..")
        return std::nullopt;
    return std::string(path);
}

std::string content_type_for(std::string_view name) {
    const auto ends = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    // The bare type: served with nosniff, a script or a style sheet is taken only when its type
    // is exactly a script's or a style sheet's.
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

std::string_view page_security_policy() {
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "font-src 'self'; connect-src 'none'; frame-src 'none'; child-src 'none'; "
           "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

bool subframe_allowed(std::string_view view_uri, std::string_view frame_uri) {
    return is_program_page(view_uri) == is_program_page(frame_uri);
}

bool openable_address(std::string_view uri) {
    auto p = parse(uri);
    if (!p) return false;
    const std::string s = text::ascii_lower(p->scheme);
    if (s == "http" || s == "https") return !p->host.empty();
    return s == "mailto" || s == "tel";
}

}  // namespace orvalis::shell::gtk
