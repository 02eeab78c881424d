#pragma once
// The shell's own answers on the page scheme: the page that stands in for a refused navigation,
// the page for a name the program does not have, and the page that stands in for a page that
// stopped. Both lead back to the window's own page.
#include <string>
#include <string_view>

namespace orvalis::shell::gtk {

// `own_page` is the address of the window's own page (orvalis://localhost/index.html).
std::string refusal_page_html(std::string_view own_page);
std::string unknown_page_html(std::string_view own_page);
std::string interruption_page_html(std::string_view own_page);

}  // namespace orvalis::shell::gtk
