#pragma once
// Brings the practice database up to a schema document (only adding tables, columns and
// triggers) and applies a version's SQL migration, through the mysql client.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "legacy/backup/mysql_tools.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace orvalis::updater {
class HttpResponse;
}  // namespace orvalis::updater

namespace orvalis::install {

// The members of one element of a table's `columns` that make its definition, each as the
// document gives it when it has the type the rules read (none otherwise).
struct ColumnParts {
    std::optional<std::string> field, type, null, extra;
    enum class Default { Absent, Null, Text } default_kind = Default::Absent;  // absent: any other type
    std::string default_text;
};

// What the synchronisation reads of the schema document: its text, held once, and where each
// member of `tables` and of `triggers` stands in it, each set in ascending byte order of the
// names, the later of a repeated name kept. What a member holds (create_sql, columns) is read
// from the text when it is asked for, so that nothing the synchronisation does not use is built
// and a repeated name costs nothing but its place. A name written with escapes is decoded once,
// as it is read.
class SchemaDocument {
public:
    // A text of the document: a view into it where the document writes it without escapes (or,
    // for a name, into its decoded names), otherwise a decoded copy of its own.
    class Text {
    public:
        Text() = default;
        explicit Text(std::string_view in_document) : view_(in_document) {}
        explicit Text(std::string decoded) : own_(std::move(decoded)) {}
        std::string_view view() const { return own_ ? std::string_view(*own_) : view_; }
        bool empty() const { return view().empty(); }

    private:
        std::string_view view_;
        std::optional<std::string> own_;
    };
    struct Column {
        std::string field;
        std::string definition;  // build_column_definition's
    };

    std::size_t table_count() const { return tables_.size(); }
    Text table_name(std::size_t i) const;
    // Empty: absent, not text or empty.
    Text table_create_sql(std::size_t i) const;
    // The elements of the table's `columns` with a text Field and a definition, in array order,
    // each as the place in the text that column() reads.
    std::vector<std::uint32_t> table_columns(std::size_t i) const;
    // One of those: its members, and its definition (none when it is passed over).
    ColumnParts column_parts(std::uint32_t element) const;
    std::optional<Column> column(std::uint32_t element) const;

    std::size_t trigger_count() const { return triggers_.size(); }
    Text trigger_name(std::size_t i) const;
    // Empty: absent, not text or empty.
    Text trigger_create_sql(std::size_t i) const;

private:
    friend class SchemaReader;
    friend class SchemaDocumentReader;

    std::string text_;
    // Each member as the offset of its name's opening quote (below 2^31), or, when the name
    // holds an escape, the top bit set and the offset of its record in names_.
    std::vector<std::uint32_t> tables_, triggers_;
    // The names that hold an escape, decoded, each with where it stands in the text.
    std::string names_;
};

// Reads the schema document: any one JSON value, blanks around it (a document that is not an
// object has no table and no trigger). The document keeps the text. The error is the JSON
// reader's description.
Result<SchemaDocument> read_schema_document(std::string text);

// The same, read as the text arrives: feed() with the text so far as often as it grows (each
// holding the one before), then finish() with all of it.
class SchemaDocumentReader {
public:
    SchemaDocumentReader();
    ~SchemaDocumentReader();
    SchemaDocumentReader(const SchemaDocumentReader&) = delete;
    SchemaDocumentReader& operator=(const SchemaDocumentReader&) = delete;

    void feed(std::string_view so_far);
    Result<SchemaDocument> finish(std::string text);

private:
    struct Reading;
    std::unique_ptr<Reading> reading_;
};

// The schema document of the update server's answer, read on the blocking pool while its text
// arrives (at most `max_bytes`, as HttpResponse::read_text), so that the reading keeps pace with
// the download rather than following it. The error is "Lecture schema : {}" with the client's
// text, or "schema.json invalide : {}" with the JSON reader's.
asio::awaitable<Result<SchemaDocument>> receive_schema_document(runtime::Runtime& rt, updater::HttpResponse& response,
                                                                std::size_t max_bytes);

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
