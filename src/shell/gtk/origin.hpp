#pragma once
// Which addresses are the program's own pages, which frames may load where, and which addresses
// the address-opening plug-in hands to the system.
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
