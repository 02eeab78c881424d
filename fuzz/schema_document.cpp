// The schema document from the update server: read, then every text the synchronisation would
// build from it (the columns' definitions, the triggers' statements, the quoted names).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/install/schema_sync.hpp"
#include "util/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis;
    auto doc = parse_json_sorted(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc || !doc->is_object()) return 0;
    if (const auto tables = doc->find("tables"); tables != doc->end() && tables->is_object()) {
        for (const auto& [name, table] : tables->items()) {
            (void)install::quote_identifier(name);
            if (!table.is_object()) continue;
            const auto columns = table.find("columns");
            if (columns == table.end() || !columns->is_array()) continue;
            for (const auto& column : *columns) (void)install::build_column_definition(column);
        }
    }
    if (const auto triggers = doc->find("triggers"); triggers != doc->end() && triggers->is_object()) {
        for (const auto& [name, trigger] : triggers->items()) {
            if (!trigger.is_object()) continue;
            const auto create = trigger.find("create_sql");
            if (create != trigger.end() && create->is_string())
                (void)install::trigger_statement(create->get_ref<const std::string&>());
        }
    }
    return 0;
}
