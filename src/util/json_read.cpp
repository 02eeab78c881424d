#include "util/json_read.hpp"

namespace orvalis {

namespace {

template <class J>
Result<J> parse_as(std::string_view text) {
    J value = J::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("JSON invalide");
    return value;
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_as<Json>(text); }

Result<nlohmann::json> parse_json_sorted(std::string_view text) { return parse_as<nlohmann::json>(text); }

}  // namespace orvalis
