// params.json: the strict reader, and the writer's text read back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "legacy/backup/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis::backup;
    auto cfg = parse_params(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!cfg) return 0;
    auto text = params_file_text(*cfg);
    if (!text) return 0;
    auto again = parse_params(*text);
    if (!again || *again != *cfg) std::abort();
    return 0;
}
