// A call from the page: one JSON text, read as the shell reads it (an object with a text `cmd`
// and an object `args`), then the argument that a command reads as a whole (params_sauvegarder's
// `cfg`).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/backup/params.hpp"
#include "main/dispatch.hpp"
#include "util/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = parse_json(text);
    if (!call) return 0;
    (void)to_compact(*call);
    if (!call->is_object()) return 0;
    const auto cmd = call->find("cmd");
    if (cmd != call->end() && cmd->is_string()) (void)find_command(cmd->get_ref<const std::string&>());
    const auto args = call->find("args");
    if (args == call->end() || !args->is_object()) return 0;
    if (const auto cfg = args->find("cfg"); cfg != args->end()) {
        if (auto p = backup::params_from_json(*cfg)) (void)backup::params_to_json(*p);
    }
    return 0;
}
