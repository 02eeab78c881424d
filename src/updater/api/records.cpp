// The records exchanged with the update server.
#include <array>

#include <nlohmann/json.hpp>

#include "updater/api/records.hpp"
#include "updater/api/strict_json.hpp"
#include "util/json.hpp"

namespace orvalis::updater {

// Compact (indent -1), with non-ASCII kept as UTF-8 rather than escaped; any invalid UTF-8 in the
// three texts is replaced by U+FFFD instead of making dump() throw.
std::string confirm_body(std::string_view detail, std::string_view status, std::string_view version) {
    // nlohmann::json keeps its object members sorted by name.
    nlohmann::json body = {{"version", version}, {"status", status}, {"detail", detail}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Each name's index is the one the take() calls in parse_check_update_response pass to the
// getters, and this order is also the array form's order, so a change here must move those calls
// with it.
constexpr std::array<std::string_view, 8> kCheckMembers = {
    "status",      "update_available", "current_version",    "latest_version",
    "description", "checksum_zip",     "package_size_bytes", "has_migration"};

}  // namespace

Result<CheckUpdateResponse> parse_check_update_response(std::string_view body) {
    auto rec = strict::read_record(body, kCheckMembers);
    if (!rec) return fail(rec.error());
    CheckUpdateResponse r;
    std::optional<std::string> fault;  // the first one, in member order
    // Keeps only the first failure: once fault is set, later getters still run but their results
    // are dropped, so a body lacking `status` and with a text `update_available` reports only the
    // missing `status`.
    const auto take = [&fault](auto got, auto& member) {
        if (fault) return;
        if (got)
            member = std::move(*got);
        else
            fault = std::move(got.error());
    };
    take(rec->text(0), r.status);
    take(rec->boolean(1), r.update_available);
    take(rec->text(2), r.current_version);
    take(rec->opt_text(3), r.latest_version);
    take(rec->opt_text(4), r.description);
    take(rec->opt_text(5), r.checksum_zip);
    take(rec->opt_u64(6), r.package_size_bytes);
    take(rec->opt_boolean(7), r.has_migration);
    if (fault) return fail(std::move(*fault));
    return r;
}

std::string serialize_check_update_response(const CheckUpdateResponse& r) {
    return to_compact(check_update_response_json(r));
}

// Every member is written, the optional ones through opt_json, so all eight names appear whatever
// the record holds.
Json check_update_response_json(const CheckUpdateResponse& r) {
    Json j = Json::object();
    j["status"] = r.status;
    j["update_available"] = r.update_available;
    j["current_version"] = r.current_version;
    j["latest_version"] = opt_json(r.latest_version);
    j["description"] = opt_json(r.description);
    j["checksum_zip"] = opt_json(r.checksum_zip);
    j["package_size_bytes"] = opt_json(r.package_size_bytes);
    j["has_migration"] = opt_json(r.has_migration);
    return j;
}

}  // namespace orvalis::updater
