#pragma once
// Reading JSON text that comes from outside (page calls, settings, server answers).
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis {

// Members in the text's order (page calls).
Result<Json> parse_json(std::string_view text);
// Members ordered by name (the schema document, the server's answers).
Result<nlohmann::json> parse_json_sorted(std::string_view text);

}  // namespace orvalis
