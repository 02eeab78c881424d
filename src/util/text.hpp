#pragma once
#include <string>
#include <string_view>

namespace orvalis::text {

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts, as browsers do).
std::string lossy_utf8(std::string_view bytes);

// Trim of Unicode White_Space at both ends (input is UTF-8; invalid bytes are never white space).
std::string_view trim(std::string_view s);

// A tool's standard error on one line: lossy text, trimmed, every line feed replaced by one blank.
// A carriage return stays as it is.
std::string one_line(std::string_view stderr_bytes);

bool is_blank(std::string_view s);

}  // namespace orvalis::text
