#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orvalis::text {

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts, as browsers do).
std::string lossy_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 character at s[i] (1 to 4 bytes), or 0 when there is none.
size_t utf8_length(std::string_view s, size_t i);

// How many bytes at the end of `s` begin a character that more bytes may complete (0 to 3): what
// a reader of text in pieces keeps for the next piece.
size_t incomplete_utf8_tail(std::string_view s);

// `s` cut to at most `max_bytes`, at a character boundary, with "…" after it when it was cut:
// what a message quotes of a long outside text.
std::string shortened(std::string_view s, size_t max_bytes);

// The most of an outside text (an answer's body, a tool's error output, a value from them) that
// a message quotes, and `s` shortened to it.
inline constexpr size_t QUOTE_MAX_BYTES = 4096;
std::string quoted(std::string_view s);

// Trim of Unicode White_Space at both ends (input is UTF-8; invalid bytes are never white space).
std::string_view trim(std::string_view s);

// A tool's standard error on one line: lossy text, trimmed, every line feed replaced by one blank.
// A carriage return stays as it is.
std::string one_line(std::string_view stderr_bytes);

bool is_blank(std::string_view s);

// Whether `s` is well-formed UTF-8 (exactly when lossy_utf8 would leave it unchanged).
bool is_valid_utf8(std::string_view s);

// ASCII letters lowered, every other byte kept. Before a test against an ASCII word ("mysql",
// ".sql.enc", "auto_increment", a scheme): no character outside ASCII lower-cases to exactly one
// ASCII letter of such words, so this answers as full Unicode lower-casing would.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// An ASCII control character: C0 (NUL, tab and line ends included) or DEL.
bool is_ascii_control(char c);

// Bytes as lower-case hexadecimal, two digits each.
std::string hex_lower(const unsigned char* data, size_t len);

}  // namespace orvalis::text
