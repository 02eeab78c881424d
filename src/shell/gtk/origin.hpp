#pragma once
// Which addresses are the program's own pages, where a window may go and who started it, which
// requests the page scheme answers, which frames may load where, and which addresses the
// address-opening plug-in hands to the system.
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::shell::gtk {

// The scheme and host that serve the embedded pages: orvalis://localhost/index.html.
inline constexpr const char* PAGE_SCHEME = "orvalis";
inline constexpr const char* PAGE_ORIGIN = "orvalis://localhost";

// The address of an embedded page given relative to the pages: "index.html?mode=admin".
std::string page_address(std::string_view relative);

// True when `uri` is one of the program's own pages (scheme orvalis, host localhost, nothing else).
bool is_program_page(std::string_view uri);

// True for any address of the page scheme, whatever its host.
bool is_page_scheme(std::string_view uri);

// The pages that hold the bridge: index.html of the program, in either mode.
bool is_bridge_page(std::string_view uri);

// The administration page: index.html whose query's first `mode` is "admin", as the page reads it.
bool is_admin_page(std::string_view uri);

// The page the shell puts in a window in place of a navigation it refused.
inline constexpr const char* REFUSAL_PAGE = "orvalis://localhost/refus.html";
// The page the shell puts in a window whose page stopped (its web process ended).
inline constexpr const char* INTERRUPTION_PAGE = "orvalis://localhost/interruption.html";

// The shell's own pages, which stand in a window in place of what it could not show.
bool is_shell_page(std::string_view uri);

// Who started a navigation of a window, as far as the shell can tell.
enum class Starter {
    Program,      // a load the program itself asked for, of this very address
    History,      // back, forward or reload: an entry the window has already shown
    ProgramPage,  // the program's page the window shows (a link of it)
    Redirect,     // a server's redirect
    Other,        // the page shown or a frame of it
};

// Whether a window opened on `own_page` goes to `target` (any frame). Of the page scheme a window
// shows only its own page and the refusal page, and only when the program or its page sends it
// there (or the shell's own pages); the admin page's window shows nothing else. A redirect leads
// only to a web address (http, https).
bool navigation_allowed(std::string_view own_page, std::string_view target, Starter starter);

// An address of the web: http or https.
bool is_web_address(std::string_view uri);

// The addresses a window hands to the system rather than going there: mailto and tel, in any
// letter case.
bool is_external_address(std::string_view uri);

// A request of the page scheme, with what the shell knows of the view that makes it.
struct PageRequest {
    std::string_view uri;
    std::string_view shown;         // the address of the document the view shows ("" before the first)
    std::string_view admitted;      // the address the navigation rule last let in, until its document is asked for
    const char* origin = nullptr;   // the request's Origin header, when it has one
    const char* referer = nullptr;  // its Referer header, when it has one
    std::string_view method = "GET";
    bool navigation = false;  // a document a frame goes to (the engine marks those requests alone)
};

// The page scheme answers only the program's own documents: a document the navigation rule let
// in, asked for once by that navigation, and the files of a program page the view shows, asked
// for in the program's own origin (the pages load their files with `crossorigin`, so the request
// names its document's origin; a page from elsewhere cannot name that origin). Nothing but GET.
bool request_allowed(const PageRequest& r);

// The embedded file's name for a page request path ("/main.js" -> "main.js"); none for anything
// that is not a plain file name at the top.
std::optional<std::string> page_file_name(std::string_view path);

// The media type of an embedded file by its name.
std::string content_type_for(std::string_view name);

// The Content-Security-Policy of the embedded pages.
std::string_view page_security_policy();

// A frame other than the main frame may load `frame_uri` inside the page at `view_uri` only when
// both are program pages or neither is: the program's pages hold no frame from elsewhere, and no
// other page holds a program page.
bool subframe_allowed(std::string_view view_uri, std::string_view frame_uri);

// The addresses the address-opening plug-in opens: http, https, mailto and tel.
bool openable_address(std::string_view uri);

}  // namespace orvalis::shell::gtk
