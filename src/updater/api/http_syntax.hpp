#pragma once
// The small pieces of HTTP header syntax that the transfer's head and the charset reading share.
#include <string_view>

namespace orvalis::updater::detail {

// A header field's text without the optional white space around it (and a line end after it).
inline std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace orvalis::updater::detail
