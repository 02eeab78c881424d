#pragma once
// JSON read from outside as a generic value (page calls, server answers, the schema document).
// Building a value is recursive further on (copies, dumps, destruction of sub-trees), so the
// nesting is limited here, and text that goes too deep is refused like invalid text.
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/json_sax.hpp"
#include "util/result.hpp"

namespace orvalis {

// One JSON value, nothing but blanks after it; members in their order in the text.
Result<Json> parse_json(std::string_view text);

// The same, with the members of each object ordered by name (of a name given twice the later
// member is kept).
Result<nlohmann::json> parse_json_sorted(std::string_view text);

}  // namespace orvalis
