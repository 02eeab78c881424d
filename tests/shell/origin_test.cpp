// The address rules of the desktop shell: which pages are the program's own, which frames may
// load, which addresses the system opens.
#include <gtest/gtest.h>

#include "shell/gtk/address_opener.hpp"
#include "shell/gtk/origin.hpp"

using namespace orvalis::shell::gtk;

TEST(PageAddresses, OnlyTheProgramsOwnOriginCounts) {
    EXPECT_TRUE(is_program_page("orvalis://localhost/index.html"));
    EXPECT_TRUE(is_program_page("orvalis://localhost/index.html?mode=admin"));
    EXPECT_TRUE(is_program_page("ORVALIS://LOCALHOST/index.html"));
    for (const char* other : {"http://127.0.0.1:8765/", "http://localhost/index.html", "orvalis://evil/index.html",
                              "orvalis://localhost:80/index.html", "orvalis://user@localhost/index.html",
                              "orvalis:index.html", "about:blank", "", "not a uri"})
        EXPECT_FALSE(is_program_page(other)) << other;
    EXPECT_EQ(page_address("index.html?mode=admin"), "orvalis://localhost/index.html?mode=admin");
    EXPECT_EQ(page_address("/index.html"), "orvalis://localhost/index.html");
}

TEST(PageAddresses, RequestPathsNameOnlyTopLevelFiles) {
    EXPECT_EQ(page_file_name("/main.js"), "main.js");
    EXPECT_EQ(page_file_name("/"), "index.html");
    for (const char* bad : {"", "main.js", "/../etc/passwd", "/a/b.js", "/..", "/a\\b"})
        EXPECT_FALSE(page_file_name(bad)) << bad;
    EXPECT_EQ(content_type_for("index.html"), "text/html");
    EXPECT_EQ(content_type_for("main.js"), "text/javascript");
    EXPECT_EQ(content_type_for("style.css"), "text/css");
    EXPECT_EQ(content_type_for("icon.png"), "image/png");
}

TEST(FrameRule, ProgramPagesAndOtherPagesNeverNest) {
    const char* ours = "orvalis://localhost/index.html";
    const char* practice = "http://127.0.0.1:8765/";
    EXPECT_TRUE(subframe_allowed(ours, "orvalis://localhost/index.html"));
    EXPECT_FALSE(subframe_allowed(ours, practice));
    EXPECT_FALSE(subframe_allowed(ours, "https://example.org/"));
    EXPECT_TRUE(subframe_allowed(practice, "http://127.0.0.1:8765/frame.html"));
    EXPECT_FALSE(subframe_allowed(practice, ours));
}

TEST(AddressOpener, OpensWebMailAndPhoneAddressesOnly) {
    for (const char* ok : {"http://example.org/", "https://example.org/a?b=c", "mailto:cabinet@example.org",
                           "tel:+33123456789", "HTTPS://example.org/"})
        EXPECT_TRUE(openable_address(ok)) << ok;
    for (const char* refused :
         {"file:///etc/passwd", "javascript:alert(1)", "orvalis://localhost/index.html", "data:text/html,x",
          "ftp://example.org/", "smb://server/share", "http:///nohost", "", "/etc/passwd"})
        EXPECT_FALSE(openable_address(refused)) << refused;
    EXPECT_FALSE(open_address("file:///etc/passwd"));
}
