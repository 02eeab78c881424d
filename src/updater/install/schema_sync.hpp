#pragma once
// Brings the practice database up to a schema document (only adding tables, columns and
// triggers) and applies a version's SQL migration, through the mysql client.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "legacy/backup/mysql_tools.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace orvalis::install {

// A generic JSON value whose objects keep their members ordered by name, byte by byte (the later
// of a repeated name kept): tables and triggers are visited in that order.
using SchemaDocument = nlohmann::json;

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

// The column's definition for ADD COLUMN; none when it is passed over (no text Type, or an
// auto-increment column).
std::optional<std::string> build_column_definition(const nlohmann::json& column);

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
