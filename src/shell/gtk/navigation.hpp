#pragma once
// Where a window's web view may go: the program's pages only where the program puts them, the
// refusal page in place of a navigation refused, and the page scheme's answers to the program's
// own documents alone.
#include <webkit2/webkit2.h>

#include <string>

namespace orvalis::shell::gtk::navigation {

// Puts the view of a window opened on `own_page` (an address of the program's pages) under the
// rule; it also takes the view's frame rule, new-window requests and external addresses.
void guard(WebKitWebView* view, std::string own_page);

// Loads `uri` in the view as the program's own request.
void open(WebKitWebView* view, const std::string& uri);

// The window's own page; empty for a view without the rule.
std::string own_page(WebKitWebView* view);

// The address of the document the view shows (its last committed load); empty before the first.
std::string shown_page(WebKitWebView* view);

// What the page scheme has answered the view so far (for the tests).
struct SchemeAnswers {
    unsigned documents = 0;  // requests of a document a frame goes to
    unsigned served = 0;
    unsigned refused = 0;
};
SchemeAnswers scheme_answers(WebKitWebView* view);

// Whether the page scheme answers `request`.
bool may_serve(WebKitURISchemeRequest* request);

}  // namespace orvalis::shell::gtk::navigation
