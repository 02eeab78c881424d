#pragma once
// Brings the practice database up to a schema document (only adding tables, columns and
// triggers) and applies a version's SQL migration, through the mysql client.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "legacy/backup/mysql_tools.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace orvalis::install {

// The members of one element of a table's `columns` that make its definition, each as the
// document gives it when it has the type the rules read (none otherwise).
struct ColumnParts {
    std::optional<std::string> field, type, null, extra;
    enum class Default { Absent, Null, Text } default_kind = Default::Absent;  // absent: any other type
    std::string default_text;
};

// What the synchronisation reads of the schema document, and nothing else: the tables with their
// `create_sql` and the columns that could be added, then the triggers, each set in ascending
// byte order of the names, the later of a repeated name kept. The texts are kept in one block.
class SchemaDocument {
public:
    struct Column {
        std::string_view field;
        std::string_view definition;  // build_column_definition's
    };
    struct Table {
        std::string_view name;
        std::string_view create_sql;  // empty: absent, not text or empty
        // Those with a text Field and a definition, in array order: column(first_column + k).
        std::size_t first_column = 0, column_count = 0;
    };
    struct Trigger {
        std::string_view name;
        std::string_view create_sql;  // empty: absent, not text or empty
    };

    std::size_t table_count() const { return tables_.size(); }
    Table table(std::size_t i) const;
    Column column(std::size_t k) const;
    std::size_t trigger_count() const { return triggers_.size(); }
    Trigger trigger(std::size_t i) const;

private:
    friend class SchemaReader;
    struct Span {
        std::uint32_t offset = 0, size = 0;
    };
    struct TableEntry {
        Span name, create_sql;
        std::uint32_t first_column = 0, column_count = 0;
    };
    struct ColumnEntry {
        Span field, definition;
    };
    struct TriggerEntry {
        Span name, create_sql;
    };
    std::string_view view(Span s) const { return std::string_view(texts_).substr(s.offset, s.size); }

    std::string texts_;
    std::vector<TableEntry> tables_;
    std::vector<ColumnEntry> columns_;
    std::vector<TriggerEntry> triggers_;
};

// Reads the schema document: any one JSON value, blanks around it (a document that is not an
// object has no table and no trigger). Only what the synchronisation uses is kept; the rest is
// read and let go. The error is the JSON reader's description.
Result<SchemaDocument> read_schema_document(std::string_view text);

struct SchemaSyncCounts {
    unsigned tables = 0;    // tables created
    unsigned columns = 0;   // columns added
    unsigned triggers = 0;  // triggers created
};

inline constexpr const char* SHOW_COLUMNS_TEMPLATE = "SHOW COLUMNS FROM `{}`";
inline constexpr const char* ADD_COLUMN_TEMPLATE = "ALTER TABLE {} ADD COLUMN {}";
inline constexpr const char* TRIGGER_SCRIPT_TEMPLATE = "DELIMITER $$\n{}$$\nDELIMITER ;\n";
inline constexpr std::string_view DEFINER_PATTERN = R"((?i)\s*DEFINER\s*=\s*`?[^`\s]+`?@`?[^`\s]+`?)";

// Creates the missing tables, adds the missing columns of existing tables, then creates the
// missing triggers; the first failure ends the run. Each client run is one blocking task; all of
// them share the session's set-up.
asio::awaitable<Result<SchemaSyncCounts>> sync_schema(runtime::Runtime& rt, backup::DbSession db,
                                                      const SchemaDocument& doc);

// Runs the script with "--force" (the client goes on past failing statements).
Result<void> apply_migration(const backup::DbSession& db, const std::filesystem::path& script);

// The column's definition for ADD COLUMN; none when it is passed over (no text Field or Type, or
// an auto-increment column).
std::optional<std::string> build_column_definition(const ColumnParts& column);

// The statement without its first DEFINER clause.
std::string strip_definer(std::string_view statement);

// What reaches the client for a trigger: no DEFINER, no trailing ";", trimmed.
std::string trigger_statement(std::string_view create_sql);

// A name between backticks, a backtick inside it doubled.
std::string quote_identifier(std::string_view name);

// The client's batch output as lines (trimmed, empty ones dropped), and as the first column of
// each line.
std::vector<std::string> parse_lines(std::string_view output);
std::vector<std::string> parse_first_column(std::string_view output);

Result<std::vector<std::string>> list_tables(const backup::DbSession& db);
Result<std::vector<std::string>> list_triggers(const backup::DbSession& db);
// "Nom de table invalide : {}" unless the name is ASCII letters, digits and "_".
Result<std::vector<std::string>> list_columns(const backup::DbSession& db, std::string_view table);
Result<void> run_sql(const backup::DbSession& db, std::string_view sql);

}  // namespace orvalis::install
