#pragma once
// The program's pages in a web view: the page scheme, the bridge object window.orvalis, and the
// events sent to the pages. Where a view may go is navigation.hpp's.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/gtk/page_call.hpp"

namespace orvalis::shell::gtk::bridge {

// The script world that holds the message handler and the bridge's native half, in index.html
// alone; the pages' own scripts (and any other page) cannot reach it.
inline constexpr const char* WORLD = "orvalis";
inline constexpr const char* HANDLER = "orvalis";

// Serves the embedded pages on orvalis://localhost/ with the pages' security policy, to the
// program's own documents only; the refusal page and an unknown name get the shell's own pages.
void register_page_scheme(WebKitWebContext* ctx);

// A web view with the bridge installed. Calls from its program pages go to `*invoke`, which must
// outlive the view.
WebKitWebView* new_web_view(WebKitWebContext* ctx, const InvokeFn* invoke);

// The script, run in WORLD, that hands one event to the page's listeners.
// `payload_json` is the payload as compact JSON.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace orvalis::shell::gtk::bridge
