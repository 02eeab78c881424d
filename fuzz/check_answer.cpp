// The update server's answer to `check`: the strict reader, and the record's own JSON read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/api/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis::updater;
    auto r = parse_check_update_response(std::string_view(reinterpret_cast<const char*>(data), size));
    // Text the strict reader refuses ends the run with 0; for an accepted answer the JSON form is
    // built next, only so that building it runs, since its result is not compared.
    if (!r) return 0;
    (void)check_update_response_json(*r);
    // The writer's text for the accepted answer must be read again by the same strict reader.
    auto again = parse_check_update_response(serialize_check_update_response(*r));
    // Each of the eight compared fields must equal the first reading, and a second reading that
    // fails aborts too.
    if (!again || again->status != r->status || again->update_available != r->update_available ||
        again->current_version != r->current_version || again->latest_version != r->latest_version ||
        again->description != r->description || again->checksum_zip != r->checksum_zip ||
        again->package_size_bytes != r->package_size_bytes || again->has_migration != r->has_migration)
        std::abort();
    return 0;
}
