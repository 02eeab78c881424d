/*
 * Checks the text helpers against fixed byte strings: lossy UTF-8 repair and validity, ASCII case
 * folding, hex output, trimming and one-line joining. It also checks the local-time formatters
 * under several TZ settings. The LocalTime fixture saves TZ before each test and restores it
 * afterwards, so a zone() switch inside a test never reaches later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/text.hpp"
#include "util/time.hpp"

using namespace orvalis;

// Each row pairs an input with its expected repair: valid text stays as it is, a truncated
// sequence becomes one replacement character, and bytes that no valid sequence can hold become one
// replacement each.
TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one U+FFFD
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
        // Valid exactly when the lossy form leaves the bytes as they are.
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
    EXPECT_TRUE(text::is_valid_utf8(""));
    // The length-3 constructor keeps the embedded NUL, which must count as valid UTF-8 rather than
    // end the string.
    EXPECT_TRUE(text::is_valid_utf8(std::string("a\0b", 3)));
}

TEST(Text, AsciiFoldingAndHex) {
    EXPECT_EQ(text::ascii_lower("MySQL-8.0 \xC3\x89T\xC3\xA9"), "mysql-8.0 \xC3\x89t\xC3\xA9");  // É stays
    EXPECT_TRUE(text::iequals_ascii("ReadMe.SQL.ENC", "readme.sql.enc"));
    EXPECT_FALSE(text::iequals_ascii("abc", "abcd"));
    // Only ASCII letters fold, so multibyte forms that differ only in case still compare unequal.
    EXPECT_FALSE(text::iequals_ascii("\xC3\x89", "\xC3\xA9"));
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(text::hex_lower(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(text::hex_lower(bytes, 0), "");
}

TEST(Text, TrimAndOneLine) {
    // ASCII white space, CR and LF included, goes from both ends; the inner space stays.
    EXPECT_EQ(text::trim(" \t\n x y \r\n"), "x y");
    EXPECT_EQ(text::trim("\xC2\xA0"
                         "a"
                         "\xE3\x80\x80"),
              "a");  // no-break space, ideographic space
    EXPECT_EQ(text::trim("\xE2\x80\x8B"
                         "a"),
              "\xE2\x80\x8B"
              "a");  // zero width space is not white
    EXPECT_EQ(text::trim("   "), "");
    // The ends are trimmed and each LF becomes a space, but the CR of a CRLF stays in place, as
    // the expected text shows.
    EXPECT_EQ(text::one_line("  ERROR 1045\nAccess denied\r\nfor user\n"), "ERROR 1045 Access denied\r for user");
    // one_line also repairs invalid bytes the way lossy_utf8 does.
    EXPECT_EQ(text::one_line("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
    EXPECT_TRUE(text::is_blank(" \n"));
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library reread TZ; without it, the zone of the last zone() call would
        // stay loaded.
        tzset();
    }
    static void zone(const char* tz) {
        // The third argument 1 overwrites any TZ value, and tzset loads it, so the next formatting
        // call uses the new zone.
        setenv("TZ", tz, 1);
        tzset();
    }
    // Empty when TZ was unset, so TearDown unsets it again rather than setting an empty value.
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, Rfc3339WithOffsetAndFewestFractionDigits) {
    using namespace std::chrono;
    const auto base = timefmt::Clock::time_point(seconds(1765818000));  // 2025-12-15T17:00:00Z
    zone("Europe/Paris");
    EXPECT_EQ(timefmt::rfc3339_local(base), "2025-12-15T18:00:00+01:00");
    // Fractions use the fewest digits in groups of three that show the value exactly: 120 ms gives
    // three digits, 5 µs gives six and 7 ns gives nine.
    EXPECT_EQ(timefmt::rfc3339_local(base + milliseconds(120)), "2025-12-15T18:00:00.120+01:00");
    EXPECT_EQ(timefmt::rfc3339_local(base + microseconds(5)), "2025-12-15T18:00:00.000005+01:00");
    EXPECT_EQ(timefmt::rfc3339_local(base + nanoseconds(7)), "2025-12-15T18:00:00.000000007+01:00");
    zone("UTC");
    EXPECT_EQ(timefmt::rfc3339_local(base), "2025-12-15T17:00:00+00:00");
    zone("America/St_Johns");
    // A half-hour offset is written with its minutes, so the sign and both fields come from the
    // zone.
    EXPECT_EQ(timefmt::rfc3339_local(base), "2025-12-15T13:30:00-03:30");
    zone("UTC");
    // -1500 ms is second -2 plus 500 ms: the seconds are floored, not truncated toward zero, so
    // the fraction stays positive.
    EXPECT_EQ(timefmt::rfc3339_local(timefmt::Clock::time_point(milliseconds(-1500))), "1969-12-31T23:59:58.500+00:00");
    zone("Europe/Paris");
    // format_local applies the given pattern in the current zone, so the hour carries the zone's
    // offset.
    EXPECT_EQ(timefmt::format_local(base, "%Y-%m-%d_%H-%M"), "2025-12-15_18-00");
}
