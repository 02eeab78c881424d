// The address rules of the desktop shell: which pages are the program's own, where a window may
// go, which requests the page scheme answers, which frames may load, which addresses the system
// opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/address_opener.hpp"
#include "shell/gtk/message_pages.hpp"
#include "shell/gtk/origin.hpp"

using namespace orvalis::shell::gtk;

// An address is the program's own only with the program's scheme and host, matched in any letter
// case, a query allowed, and no port, user part or slash-less form. The refused list covers the
// loopback web page, plain-web host, another host, an explicit port, a user part, a scheme with no
// slashes, empty text and unparseable text.
TEST(PageAddresses, OnlyTheProgramsOwnOriginCounts) {
    EXPECT_TRUE(is_program_page("orvalis://localhost/index.html"));
    EXPECT_TRUE(is_program_page("orvalis://localhost/index.html?mode=admin"));
    EXPECT_TRUE(is_program_page("ORVALIS://LOCALHOST/index.html"));
    // Each refused address is streamed after the failed check, so a failing entry names itself.
    for (const char* other : {"http://127.0.0.1:8765/", "http://localhost/index.html", "orvalis://evil/index.html",
                              "orvalis://localhost:80/index.html", "orvalis://user@localhost/index.html",
                              "orvalis:index.html", "about:blank", "", "not a uri"})
        EXPECT_FALSE(is_program_page(other)) << other;
    // page_address prefixes the program's scheme and host and keeps the query unchanged. A leading
    // slash is not doubled, so both spellings of the file give one address.
    EXPECT_EQ(page_address("index.html?mode=admin"), "orvalis://localhost/index.html?mode=admin");
    EXPECT_EQ(page_address("/index.html"), "orvalis://localhost/index.html");
}

// A request path names a file only when it is a single slash followed by one plain name, and the
// bare root stands for the index page. Empty, relative, parent-step, subfolder or backslash paths
// give no name at all, rather than a cleaned one.
TEST(PageAddresses, RequestPathsNameOnlyTopLevelFiles) {
    EXPECT_EQ(page_file_name("/main.js"), "main.js");
    EXPECT_EQ(page_file_name("/"), "index.html");
    for (const char* bad : {"", "main.js", "/../etc/passwd", "/a/b.js", "/..", "/a\\b"})
        EXPECT_FALSE(page_file_name(bad)) << bad;
    // The content type follows the extension; each of the four extensions tested maps to its usual
    // type.
    EXPECT_EQ(content_type_for("index.html"), "text/html");
    EXPECT_EQ(content_type_for("main.js"), "text/javascript");
    EXPECT_EQ(content_type_for("style.css"), "text/css");
    EXPECT_EQ(content_type_for("icon.png"), "image/png");
}

// Frames never cross between the two sides. The program's page may frame its own address but no
// web page, and a web page may frame pages of its own origin but never the program's page.
TEST(FrameRule, ProgramPagesAndOtherPagesNeverNest) {
    const char* ours = "orvalis://localhost/index.html";
    const char* practice = "http://127.0.0.1:8765/";
    EXPECT_TRUE(subframe_allowed(ours, "orvalis://localhost/index.html"));
    EXPECT_FALSE(subframe_allowed(ours, practice));
    EXPECT_FALSE(subframe_allowed(ours, "https://example.org/"));
    EXPECT_TRUE(subframe_allowed(practice, "http://127.0.0.1:8765/frame.html"));
    EXPECT_FALSE(subframe_allowed(practice, ours));
}

// Only web, mail and phone addresses are openable, with the scheme matched in any case. A web
// address must also name a host, so three slashes with nothing between them is refused, as are
// local files, scripts, data, other network schemes, the program's own scheme, empty text and bare
// paths.
TEST(AddressOpener, OpensWebMailAndPhoneAddressesOnly) {
    for (const char* ok : {"http://example.org/", "https://example.org/a?b=c", "mailto:cabinet@example.org",
                           "tel:+33123456789", "HTTPS://example.org/"})
        EXPECT_TRUE(openable_address(ok)) << ok;
    for (const char* refused :
         {"file:///etc/passwd", "javascript:alert(1)", "orvalis://localhost/index.html", "data:text/html,x",
          "ftp://example.org/", "smb://server/share", "http:///nohost", "", "/etc/passwd"})
        EXPECT_FALSE(openable_address(refused)) << refused;
    // open_address refuses by the same rule and reports false for a local file address.
    EXPECT_FALSE(open_address("file:///etc/passwd"));
}

// The bridge page is exactly the index file on the program's host, with or without a query. Other
// files, the bare root, another host and the web address with the same path are not bridge pages.
TEST(PageAddresses, TheBridgeGoesToIndexHtmlAloneAndTheAdminPageIsReadAsThePageReadsIt) {
    for (const char* bridge : {"orvalis://localhost/index.html", "orvalis://localhost/index.html?mode=admin"})
        EXPECT_TRUE(is_bridge_page(bridge)) << bridge;
    for (const char* other : {"orvalis://localhost/refus.html", "orvalis://localhost/", "orvalis://localhost/main.js",
                              "orvalis://autre/index.html", "http://127.0.0.1:8765/index.html", ""})
        EXPECT_FALSE(is_bridge_page(other)) << other;
    // The admin check reads the query as a page script would. The first parameter named exactly
    // mode decides, and its percent-decoded value must equal admin with case kept. So
    // mode=autre&mode=admin fails because autre comes first, while the escaped spelling passes
    // because it decodes to admin.
    for (const char* admin :
         {"orvalis://localhost/index.html?mode=admin", "orvalis://localhost/index.html?x=1&mode=admin",
          "orvalis://localhost/index.html?mode=admin&mode=autre", "orvalis://localhost/index.html?mode=%61dmin"})
        EXPECT_TRUE(is_admin_page(admin)) << admin;
    for (const char* other :
         {"orvalis://localhost/index.html", "orvalis://localhost/index.html?mode=autre&mode=admin",
          "orvalis://localhost/index.html?mode=Admin", "orvalis://localhost/index.html?modes=admin",
          "orvalis://localhost/refus.html?mode=admin", "http://127.0.0.1:8765/index.html?mode=admin"})
        EXPECT_FALSE(is_admin_page(other)) << other;
    // is_page_scheme looks at the scheme alone, in any case and whatever the host; a host that is
    // spelled like the scheme does not count.
    EXPECT_TRUE(is_page_scheme("ORVALIS://autre/x"));
    EXPECT_FALSE(is_page_scheme("http://orvalis/"));
}

// Each case gives the address a window was opened for, the target asked for and who started the
// navigation; the table pins every allowed pairing.
TEST(NavigationRule, EachWindowShowsOfTheProgramsPagesItsOwnAloneAndOnlyWhenTheProgramSendsIt) {
    const std::string main = "orvalis://localhost/index.html";
    const std::string admin = "orvalis://localhost/index.html?mode=admin";
    const std::string practice = "http://127.0.0.1:8765/";
    struct Case {
        std::string own, target;
        Starter starter;
        bool allowed;
    };
    // Inside the scheme, the target must equal the window's own address in full, query included,
    // or be one of the two shell message pages. So the admin address with an extra parameter is
    // refused for the main window. Outside the scheme the admin window goes nowhere in these
    // cases, while the main window follows any starter, except that a redirect must land on a web
    // address.
    const std::vector<Case> cases = {
        // The program's own loads, history and the program's page: the window's own page and the
        // shell's pages.
        {main, main, Starter::Program, true},
        {main, REFUSAL_PAGE, Starter::Program, true},
        {admin, INTERRUPTION_PAGE, Starter::Program, true},
        {main, main, Starter::History, true},
        {main, REFUSAL_PAGE, Starter::History, true},
        {main, main, Starter::ProgramPage, true},
        {admin, admin, Starter::Program, true},
        {admin, admin, Starter::ProgramPage, true},
        // Never another page of the scheme, whoever asks: the admin page is not the main window's.
        {main, admin, Starter::Program, false},
        {main, admin, Starter::History, false},
        {main, admin, Starter::ProgramPage, false},
        {admin, main, Starter::Program, false},
        {main, "orvalis://localhost/main.js", Starter::ProgramPage, false},
        {main, "orvalis://localhost/index.html?mode=admin&x=1", Starter::Program, false},
        {main, "orvalis://autre/index.html", Starter::Program, false},
        // A page from elsewhere or a redirect sends no window to the scheme, not even to its own page.
        {main, main, Starter::Other, false},
        {main, REFUSAL_PAGE, Starter::Other, false},
        {main, INTERRUPTION_PAGE, Starter::Redirect, false},
        {main, admin, Starter::Other, false},
        {main, admin, Starter::Redirect, false},
        {main, main, Starter::Redirect, false},
        {main, "ORVALIS://LOCALHOST/index.html?mode=admin", Starter::Other, false},
        // The main window goes to the practice application and wherever it leads; the admin
        // window stays on its page.
        {main, practice, Starter::ProgramPage, true},
        {main, practice, Starter::Other, true},
        {main, "https://cabinet.example/", Starter::Redirect, true},
        {main, "HTTP://cabinet.example/", Starter::Redirect, true},
        {main, "about:blank", Starter::Other, true},
        // A redirect leads to the web alone: elsewhere the engine's bare error page, or a web
        // process taken down, would be a dead end.
        {main, "file:///etc/hostname", Starter::Redirect, false},
        {main, "inconnu:quelque-part", Starter::Redirect, false},
        {main, "data:text/html,x", Starter::Redirect, false},
        {main, "mailto:cabinet@example.org", Starter::Redirect, false},
        {main, "about:blank", Starter::Redirect, false},
        {admin, practice, Starter::ProgramPage, false},
        {admin, practice, Starter::Program, false},
        {admin, "about:blank", Starter::Other, false},
    };
    // The starter is printed as its integer so a failing line can be matched to its case.
    for (const Case& c : cases)
        EXPECT_EQ(navigation_allowed(c.own, c.target, c.starter), c.allowed)
            << c.own << " -> " << c.target << " (" << static_cast<int>(c.starter) << ")";
}

// A request to the page scheme is answered in two situations only. One is a file asked for while
// the program's page is shown, with the program's origin given. The other is the navigation to
// exactly the document the shell admitted. A foreign or opaque origin, a foreign referrer or a
// non-GET method turns either one down.
TEST(PageSchemeRule, AnswersOnlyTheProgramsOwnDocuments) {
    const std::string main = "orvalis://localhost/index.html";
    const std::string practice = "http://127.0.0.1:8765/";
    const char* ours = "orvalis://localhost";
    // A request of a document a frame goes to, or of a file a document asks for.
    const auto document = [](std::string_view uri, std::string_view shown, std::string_view admitted,
                             const char* origin = nullptr, const char* referer = nullptr) {
        // The fields in order are the requested address, the page shown, the page admitted, and
        // the Origin and Referer headers, null when absent.
        PageRequest r{uri, shown, admitted, origin, referer};
        // Setting the navigation flag is the only thing that sets a document request apart from a
        // file request built by the lambda below.
        r.navigation = true;
        return r;
    };
    const auto file = [](std::string_view uri, std::string_view shown, std::string_view admitted,
                         const char* origin = nullptr, const char* referer = nullptr) {
        return PageRequest{uri, shown, admitted, origin, referer};
    };
    struct Case {
        const char* name;
        PageRequest r;
        bool allowed;
    };
    // A navigation that would otherwise be admitted, with only its method changed to POST.
    PageRequest post = document(main, practice, main);
    post.method = "POST";
    // The deciding pairs are the same file asked for with and without the program's origin
    // (answered and refused), and the admitted document asked for with and without the navigation
    // flag.
    const Case cases[] = {
        {"a file of the program's page, in its origin", file("orvalis://localhost/main.js", main, "", ours), true},
        {"the page the shell let in, from a page from elsewhere", document(main, practice, main), true},
        {"the page let in, before the first page", document(main, "", main), true},
        {"the page let in, from the program's page", document(main, "orvalis://localhost/refus.html", main), true},
        {"a file of the program's page with its referrer",
         file("orvalis://localhost/style.css", main, "", ours, "orvalis://localhost/index.html"), true},
        // The document shown stands for no request that does not name its origin: the page from
        // elsewhere it replaced may still be asking.
        {"a file of the program's page, naming no origin", file("orvalis://localhost/main.js", main, ""), false},
        {"a page from elsewhere", file("orvalis://localhost/main.js", practice, ""), false},
        {"a page from elsewhere, in the program's origin", file("orvalis://localhost/main.js", practice, "", ours),
         false},
        {"a page from elsewhere, while another page is let in", file("orvalis://localhost/main.js", practice, main),
         false},
        // The page let in goes to its navigation alone, not to a script of the page still shown.
        {"the page let in, asked for by no navigation", file(main, practice, main), false},
        {"the page let in, asked for by no navigation, the program's page shown", file(main, main, main), false},
        {"a document not let in", document(main, practice, ""), false},
        {"a document not let in, the program's page shown", document(main, main, ""), false},
        {"another document than the one let in", document("orvalis://localhost/index.html?mode=admin", practice, main),
         false},
        {"nothing shown yet", file("orvalis://localhost/main.js", "", ""), false},
        // What a page from elsewhere sends while the program's page is on its way in.
        {"another origin", document(main, practice, main, "http://127.0.0.1:8765"), false},
        {"an opaque origin", file("orvalis://localhost/main.js", main, "", "null"), false},
        {"another page's referrer", document(main, practice, main, nullptr, "http://127.0.0.1:8765/"), false},
        {"a form sent to the page", post, false},
    };
    for (const Case& c : cases) EXPECT_EQ(request_allowed(c.r), c.allowed) << c.name;
}

// Mail and phone schemes count in any letter case only at the very start and only when followed by
// a colon. A web path containing the word, a longer scheme name and the bare word with no colon
// are not external.
TEST(AddressOpener, MailAndPhoneAddressesGoToTheSystemInAnyLetterCase) {
    for (const char* external :
         {"mailto:cabinet@example.org", "MAILTO:cabinet@example.org", "Tel:+33123456789", "tel:+33123456789"})
        EXPECT_TRUE(is_external_address(external)) << external;
    for (const char* other : {"http://example.org/mailto:x", "mailtox:y", "mailto", "telnet:host", "", "tel"})
        EXPECT_FALSE(is_external_address(other)) << other;
    // is_web_address matches http or https in any case and rejects the program's scheme.
    EXPECT_TRUE(is_web_address("HTTPS://example.org/"));
    EXPECT_FALSE(is_web_address("orvalis://localhost/index.html"));
}

TEST(MessagePages, LeadBackToTheWindowsOwnPage) {
    // The back link is relative: the window's address loses its scheme and host and keeps file and
    // query, and the refusal page carries no script.
    const std::string refusal = refusal_page_html("orvalis://localhost/index.html?mode=admin");
    EXPECT_NE(refusal.find("<h2>Page refusée</h2>"), std::string::npos);
    EXPECT_NE(refusal.find("href=\"index.html?mode=admin\">Revenir à Orvalis Manager</a>"), std::string::npos);
    EXPECT_EQ(refusal.find("<script"), std::string::npos);
    const std::string unknown = unknown_page_html("orvalis://localhost/index.html?a=1&b=\"2\"");
    EXPECT_NE(unknown.find("<h2>Page introuvable</h2>"), std::string::npos);
    // In the href the ampersand becomes &amp; and each double quote becomes &quot;, so a query
    // cannot close the attribute.
    EXPECT_NE(unknown.find("href=\"index.html?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
    // A view the shell does not know goes back to the main page.
    EXPECT_NE(unknown_page_html("").find("href=\"index.html\""), std::string::npos);
    EXPECT_NE(unknown_page_html("http://127.0.0.1:8765/").find("href=\"index.html\""), std::string::npos);
}
