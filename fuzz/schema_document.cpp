// The schema document from the update server: read, then every text the synchronisation would
// build from it (the trigger statements, the quoted names).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/install/schema_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis;
    auto doc = install::read_schema_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    for (std::size_t i = 0; i < doc->table_count(); ++i) {
        const auto table = doc->table(i);
        (void)install::quote_identifier(table.name);
        for (std::size_t k = 0; k < table.column_count; ++k)
            (void)doc->column(table.first_column + k).definition.size();
    }
    for (std::size_t i = 0; i < doc->trigger_count(); ++i)
        if (const auto trigger = doc->trigger(i); !trigger.create_sql.empty())
            (void)install::trigger_statement(trigger.create_sql);
    return 0;
}
