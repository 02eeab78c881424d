#pragma once
// Records to the page are compact JSON with members in declaration order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

using Json = nlohmann::ordered_json;

inline std::string to_compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends `s` as a JSON string, as to_compact would write it; the dump only for texts that have
// something to escape or are not plain ASCII, so that frequent short records need no tree.
template <class Buffer>
void append_json_string(Buffer& out, std::string_view s) {
    bool plain = true;
    for (const char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (!plain) {
        const std::string text = to_compact(Json(s));
        out.append(text.data(), text.data() + text.size());
        return;
    }
    out.push_back('"');
    out.append(s.data(), s.data() + s.size());
    out.push_back('"');
}

template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace orvalis
