#pragma once
// Records to the page are compact JSON with members in declaration order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvalis {

using Json = nlohmann::ordered_json;

inline std::string to_compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace orvalis
