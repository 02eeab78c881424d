// update_config.json: the strict reader, and the writer's text read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/api/update_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis::updater;
    auto cfg = parse_update_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!cfg) return 0;
    auto again = parse_update_config(format_update_config(*cfg));
    if (!again || again->secret_key != cfg->secret_key || again->last_check != cfg->last_check) std::abort();
    return 0;
}
