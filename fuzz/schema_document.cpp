// The schema document from the update server: read, whole and in pieces as it would arrive, then
// every text the synchronisation would build from it, against the rules applied to the generic
// value of the same text (members ordered by name, the later of a repeated name kept).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updater/install/schema_sync.hpp"
#include "util/json_read.hpp"

namespace {

using namespace orvalis;

// What the reader keeps, written out.
std::string kept(const install::SchemaDocument& doc) {
    std::string out;
    // For each table the quoting is run on its name only to exercise it, its result dropped,
    // before the name and create SQL are written.
    for (std::size_t i = 0; i < doc.table_count(); ++i) {
        (void)install::quote_identifier(doc.table_name(i).view());
        out += fmt::format("table {} ({})\n", doc.table_name(i).view(), doc.table_create_sql(i).view());
        for (const auto element : doc.table_columns(i)) {
            const auto column = doc.column(element);
            // Every element a table lists must resolve to a column; one that does not aborts.
            if (!column) std::abort();
            out += fmt::format("column {} {}\n", column->field, column->definition);
        }
    }
    for (std::size_t i = 0; i < doc.trigger_count(); ++i) {
        const auto create_sql = doc.trigger_create_sql(i);
        // The statement builder runs only on a non-empty create_sql, but an empty one is still
        // written out.
        if (!create_sql.empty()) (void)install::trigger_statement(create_sql.view());
        out += fmt::format("trigger {} ({})\n", doc.trigger_name(i).view(), create_sql.view());
    }
    return out;
}

// Gives an empty text when v is not an object, lacks the member, or holds something other than
// text there, so all three print as empty parentheses.
std::string text_member(const nlohmann::json& v, const char* name) {
    if (!v.is_object()) return {};
    const auto it = v.find(name);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_member this keeps an absent member apart from an empty text, and it does not check
// that v is an object; its caller passes only objects.
std::optional<std::string> optional_text(const nlohmann::json& v, const char* name) {
    const auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The same by the rules, from the generic value.
std::string by_the_rules(const nlohmann::json& doc) {
    std::string out;
    if (!doc.is_object()) return out;
    if (const auto tables = doc.find("tables"); tables != doc.end() && tables->is_object()) {
        for (const auto& [name, table] : tables->items()) {
            // The table's line is written before the object check, so a table that is not an
            // object still appears, with empty SQL.
            out += fmt::format("table {} ({})\n", name, text_member(table, "create_sql"));
            if (!table.is_object()) continue;
            const auto columns = table.find("columns");
            if (columns == table.end() || !columns->is_array()) continue;
            for (const auto& c : *columns) {
                if (!c.is_object()) continue;
                install::ColumnParts parts;
                parts.field = optional_text(c, "Field");
                parts.type = optional_text(c, "Type");
                parts.null = optional_text(c, "Null");
                parts.extra = optional_text(c, "Extra");
                // A text Default becomes Text with its value and a null one becomes Null; an
                // absent Default, or one of another type, leaves default_kind as ColumnParts sets
                // it.
                if (const auto d = c.find("Default"); d != c.end() && d->is_string()) {
                    parts.default_kind = install::ColumnParts::Default::Text;
                    parts.default_text = d->get<std::string>();
                } else if (d != c.end() && d->is_null()) {
                    parts.default_kind = install::ColumnParts::Default::Null;
                }
                // A column is written only when a definition can be built from its parts; the
                // others are skipped without a trace.
                if (const auto def = install::build_column_definition(parts))
                    out += fmt::format("column {} {}\n", *parts.field, *def);
            }
        }
    }
    if (const auto triggers = doc.find("triggers"); triggers != doc.end() && triggers->is_object())
        for (const auto& [name, trigger] : triggers->items())
            out += fmt::format("trigger {} ({})\n", name, text_member(trigger, "create_sql"));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto doc = install::read_schema_document(text);
    const auto generic = parse_json_sorted(text);
    // Both readers must accept the same texts and, on a refusal, give the same error text.
    if (doc.has_value() != generic.has_value()) std::abort();
    if (!doc && doc.error() != generic.error()) std::abort();
    // A refusal is written as its error text, so the comparison in pieces below covers failures as
    // well as documents.
    const std::string whole = doc ? kept(*doc) : "error: " + doc.error();
    if (doc && whole != by_the_rules(*generic)) std::abort();

    // In pieces of a size the text's first byte chooses.
    install::SchemaDocumentReader reader;
    // For example a first byte of 40 gives 40 % 32 + 1 = 9: the reader is fed prefixes of 9, 18,
    // 27... bytes, each taken from the start of the text, and finish then gets it whole; an empty
    // text skips the loop.
    const std::size_t step = size ? 1 + data[0] % 32 : 1;
    for (std::size_t end = step; end < size; end += step) reader.feed(std::string_view(text).substr(0, end));
    const auto in_pieces = reader.finish(text);
    // The result in pieces, kept text or error, must match the whole reading exactly.
    if ((in_pieces ? kept(*in_pieces) : "error: " + in_pieces.error()) != whole) std::abort();
    return 0;
}
