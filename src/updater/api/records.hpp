#pragma once
// The records exchanged with the update server: the answer to `check` and the body of `confirm`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::updater {

struct CheckUpdateResponse {
    std::string status;
    bool update_available = false;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> description;
    std::optional<std::string> checksum_zip;
    std::optional<std::uint64_t> package_size_bytes;
    std::optional<bool> has_migration;
};

// The strict reader of a `check` answer: an object (members in any order, unknown ones ignored,
// none twice) or an array of the eight values in order. The error is the reader's description.
Result<CheckUpdateResponse> parse_check_update_response(std::string_view body);
// Compact JSON with all eight members in order, nulls kept.
std::string serialize_check_update_response(const CheckUpdateResponse& r);
Json check_update_response_json(const CheckUpdateResponse& r);

// The compact body of confirm_install, keys in alphabetical order.
std::string confirm_body(std::string_view detail, std::string_view status, std::string_view version);

}  // namespace orvalis::updater
