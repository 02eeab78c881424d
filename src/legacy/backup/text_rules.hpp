#pragma once
// Small text rules shared by the backup module's files (not part of its public face).
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace orvalis::backup::detail {

inline bool is_valid_utf8(std::string_view s) { return text::lossy_utf8(s) == s; }

// Lower-casing before a test against an ASCII prefix or suffix ("mysql", "mariadb", ".sql.enc"):
// no character outside ASCII lower-cases to exactly one ASCII letter of these, so ASCII folding
// answers as full Unicode lower-casing would.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orvalis::backup::detail
