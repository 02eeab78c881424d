#include "updater/install/schema_sync.hpp"

#include <algorithm>

#include "updater/install/file_ops.hpp"
#include "util/file.hpp"
#include "util/json_sax.hpp"
#include "util/pcre2.hpp"
#include "util/text.hpp"

namespace orvalis::install {

namespace {

// Upper case as far as comparing with ASCII keywords goes. Under full Unicode case mapping only
// ı, ſ, ﬅ and ﬆ become ASCII letters; every other non-ASCII character stays non-ASCII, so it is
// copied unchanged.
std::string upper_for_keywords(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if (s.substr(i, 2) == "\xC4\xB1") {  // ı
            out.push_back('I');
            ++i;
        } else if (s.substr(i, 2) == "\xC5\xBF") {  // ſ
            out.push_back('S');
            ++i;
        } else if (s.substr(i, 3) == "\xEF\xAC\x85" || s.substr(i, 3) == "\xEF\xAC\x86") {  // ﬅ ﬆ
            out.append("ST");
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escape_sql_text(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    std::string quoted;
    for (char c : out) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    return quoted;
}

bool contains(const std::vector<std::string>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

Result<std::string> query(const backup::DbSession& db, std::string sql) {
    auto out = backup::run_mysql(db, {backup::CLIENT_CHARSET_OPTION, "-BNs", "-e", std::move(sql)});
    if (!out) return fail(out.error());
    return std::move(out->out);
}

}  // namespace

std::string quote_identifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    out.push_back('`');
    return out;
}

std::optional<std::string> build_column_definition(const ColumnParts& column) {
    if (!column.type) return std::nullopt;
    const std::string_view null_text = column.null ? std::string_view(*column.null) : "YES";
    const std::string extra = column.extra.value_or("");
    if (text::ascii_lower(extra).find("auto_increment") != std::string::npos) return std::nullopt;
    if (!column.field) return std::nullopt;

    std::string def = fmt::format("{} {}", quote_identifier(*column.field), *column.type);
    def += text::iequals_ascii(null_text, "NO") ? " NOT NULL" : " NULL";
    if (column.default_kind == ColumnParts::Default::Text) {
        const std::string& v = column.default_text;
        const std::string u = upper_for_keywords(v);
        if (u.starts_with("CURRENT_TIMESTAMP") || u == "CURRENT_DATE" || u == "CURRENT_TIME" || v.starts_with("("))
            def += fmt::format(" DEFAULT {}", v);
        else
            def += fmt::format(" DEFAULT '{}'", escape_sql_text(v));
    } else if (column.default_kind == ColumnParts::Default::Null && text::iequals_ascii(null_text, "YES")) {
        def += " DEFAULT NULL";
    }
    if (!extra.empty()) def += " " + extra;
    return def;
}

std::string strip_definer(std::string_view statement) {
    int err = 0;
    PCRE2_SIZE off = 0;
    static const pcre::Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(DEFINER_PATTERN.data()),
                                               DEFINER_PATTERN.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                                               &err, &off, nullptr));
    if (!code) return std::string(statement);
    const pcre::MatchData md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(statement.data()), statement.size(), 0, 0,
                               md.get(), nullptr);
    if (rc < 1) return std::string(statement);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::string out(statement.substr(0, ov[0]));
    out.append(statement.substr(ov[1]));
    return out;
}

std::string trigger_statement(std::string_view create_sql) {
    std::string s = strip_definer(create_sql);
    while (!s.empty() && s.back() == ';') s.pop_back();
    return std::string(text::trim(s));
}

namespace {

// The client's output split at line feeds (a carriage return before one belongs to the break),
// each line (or its text before the first tab) trimmed, empty ones dropped.
std::vector<std::string> output_values(std::string_view output, bool first_column) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(start, end - start);
        if (const auto tab = line.find('\t'); first_column && tab != std::string_view::npos) line = line.substr(0, tab);
        const auto value = text::trim(line);
        if (!value.empty()) out.emplace_back(value);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> parse_lines(std::string_view output) { return output_values(output, false); }

std::vector<std::string> parse_first_column(std::string_view output) { return output_values(output, true); }

Result<std::vector<std::string>> list_tables(const backup::DbSession& db) {
    auto out = query(db, "SHOW TABLES");
    if (!out) return fail(out.error());
    return parse_lines(*out);
}

Result<std::vector<std::string>> list_triggers(const backup::DbSession& db) {
    auto out = query(db, "SHOW TRIGGERS");
    if (!out) return fail(out.error());
    return parse_first_column(*out);
}

Result<std::vector<std::string>> list_columns(const backup::DbSession& db, std::string_view table) {
    const bool valid = std::all_of(table.begin(), table.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) return failf("Nom de table invalide : {}", table);
    auto out = query(db, fmt::format(fmt::runtime(SHOW_COLUMNS_TEMPLATE), table));
    if (!out) return fail(out.error());
    return parse_first_column(*out);
}

Result<void> run_sql(const backup::DbSession& db, std::string_view sql) {
    auto out = backup::run_mysql(db, {backup::CLIENT_CHARSET_OPTION}, sql);
    if (!out) return fail(out.error());
    return {};
}

Result<void> apply_migration(const backup::DbSession& db, const std::filesystem::path& script) {
    auto bytes = file::read_all(script);
    if (!bytes) return failf("Lecture {} : {}", display(script), bytes.error());
    auto out = backup::run_mysql(db, {backup::CLIENT_CHARSET_OPTION, "--force"}, *bytes);
    if (!out) return fail(out.error());
    return {};
}

SchemaDocument::Table SchemaDocument::table(std::size_t i) const {
    const TableEntry& t = tables_[i];
    return {view(t.name), view(t.create_sql), t.first_column, t.column_count};
}

SchemaDocument::Column SchemaDocument::column(std::size_t k) const {
    return {view(columns_[k].field), view(columns_[k].definition)};
}

SchemaDocument::Trigger SchemaDocument::trigger(std::size_t i) const {
    return {view(triggers_[i].name), view(triggers_[i].create_sql)};
}

// The schema document's reader: the strict reader's events straight into a SchemaDocument. It
// follows where it stands in the few levels the rules look at; everything else is read and let
// go. A member given again starts afresh, whatever its value, as the later of a repeated name is
// the one kept.
class SchemaReader : public jsonsax::SaxCore {
public:
    SchemaReader(std::string_view text, SchemaDocument& doc) : SaxCore(text, jsonsax::DOCUMENT_WORDS), doc_(doc) {
        // The texts kept are at most about the document's size; the room is given as it is used.
        doc_.texts_.reserve(text.size());
    }

    bool null() { return scalar(nullptr, true); }
    bool boolean(bool) { return scalar(nullptr, false); }
    bool number_integer(number_integer_t) { return scalar(nullptr, false); }
    bool number_unsigned(number_unsigned_t) { return scalar(nullptr, false); }
    bool number_float(number_float_t, const string_t&) { return scalar(nullptr, false); }
    bool string(string_t& v) { return scalar(&v, false); }
    bool binary(binary_t&) { return scalar(nullptr, false); }

    bool key(string_t& k) {
        pending_ = Role::None;
        switch (where()) {
            case Where::Root:
                if (k == "tables") {
                    doc_.tables_.clear();
                    doc_.columns_.clear();
                    pending_ = Role::Tables;
                } else if (k == "triggers") {
                    doc_.triggers_.clear();
                    pending_ = Role::Triggers;
                }
                return true;
            case Where::Tables: {
                auto name = store(k);
                if (!name) return false;
                doc_.tables_.push_back({*name, {}, static_cast<std::uint32_t>(doc_.columns_.size()), 0});
                pending_ = Role::Table;
                return true;
            }
            case Where::Table: {
                auto& table = doc_.tables_.back();
                if (k == "create_sql") {
                    table.create_sql = {};
                    pending_ = Role::TableCreate;
                } else if (k == "columns") {
                    doc_.columns_.resize(table.first_column);  // this table's are the last ones
                    table.column_count = 0;
                    pending_ = Role::Columns;
                }
                return true;
            }
            case Where::Column: return column_key(k);
            case Where::Triggers: {
                auto name = store(k);
                if (!name) return false;
                doc_.triggers_.push_back({*name, {}});
                pending_ = Role::Trigger;
                return true;
            }
            case Where::Trigger:
                if (k == "create_sql") {
                    doc_.triggers_.back().create_sql = {};
                    pending_ = Role::TriggerCreate;
                }
                return true;
            case Where::Columns:
            case Where::Elsewhere: return true;
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        switch (take_role()) {
            case Role::Document: stack_.push_back(Where::Root); break;
            case Role::Tables: stack_.push_back(Where::Tables); break;
            case Role::Table: stack_.push_back(Where::Table); break;
            case Role::Column:
                column_ = ColumnParts{};
                stack_.push_back(Where::Column);
                break;
            case Role::Triggers: stack_.push_back(Where::Triggers); break;
            case Role::Trigger: stack_.push_back(Where::Trigger); break;
            default: stack_.push_back(Where::Elsewhere); break;
        }
        return true;
    }

    bool end_object() {
        leave();
        const Where ended = stack_.back();
        stack_.pop_back();
        if (ended == Where::Column) return end_column();
        return true;
    }

    bool start_array(std::size_t) {
        if (!enter()) return false;
        stack_.push_back(take_role() == Role::Columns ? Where::Columns : Where::Elsewhere);
        return true;
    }

    bool end_array() {
        leave();
        stack_.pop_back();
        return true;
    }

    // Each set in name order, the later of a repeated name kept: the later one's name was kept
    // later, further on in the block of texts.
    void order() {
        const auto by_name = [this](const auto& a, const auto& b) {
            const auto na = doc_.view(a.name), nb = doc_.view(b.name);
            return na != nb ? na < nb : a.name.offset > b.name.offset;
        };
        const auto same_name = [this](const auto& a, const auto& b) { return doc_.view(a.name) == doc_.view(b.name); };
        std::sort(doc_.tables_.begin(), doc_.tables_.end(), by_name);
        doc_.tables_.erase(std::unique(doc_.tables_.begin(), doc_.tables_.end(), same_name), doc_.tables_.end());
        std::sort(doc_.triggers_.begin(), doc_.triggers_.end(), by_name);
        doc_.triggers_.erase(std::unique(doc_.triggers_.begin(), doc_.triggers_.end(), same_name),
                             doc_.triggers_.end());
    }

private:
    // Where the reader stands: the value being read is inside this.
    enum class Where { Root, Tables, Table, Columns, Column, Triggers, Trigger, Elsewhere };
    // What the next value is to the rules.
    enum class Role {
        None,
        Document,
        Tables,
        Triggers,
        Table,
        TableCreate,
        Columns,
        Column,
        Field,
        Type,
        Null,
        Default,
        Extra,
        Trigger,
        TriggerCreate
    };

    Where where() const { return stack_.empty() ? Where::Elsewhere : stack_.back(); }

    Role take_role() {
        if (stack_.empty()) return seen_document_ ? Role::None : (seen_document_ = true, Role::Document);
        if (stack_.back() == Where::Columns) return Role::Column;
        if (stack_.back() == Where::Elsewhere) return Role::None;
        return std::exchange(pending_, Role::None);
    }

    bool column_key(const string_t& k) {
        if (k == "Field") {
            column_.field.reset();
            pending_ = Role::Field;
        } else if (k == "Type") {
            column_.type.reset();
            pending_ = Role::Type;
        } else if (k == "Null") {
            column_.null.reset();
            pending_ = Role::Null;
        } else if (k == "Default") {
            column_.default_kind = ColumnParts::Default::Absent;
            column_.default_text.clear();
            pending_ = Role::Default;
        } else if (k == "Extra") {
            column_.extra.reset();
            pending_ = Role::Extra;
        }
        return true;
    }

    // A value that is not an object or an array; `text` when it is a string.
    bool scalar(string_t* text, bool is_null) {
        switch (take_role()) {
            case Role::TableCreate: return keep(text, doc_.tables_.back().create_sql);
            case Role::TriggerCreate: return keep(text, doc_.triggers_.back().create_sql);
            case Role::Field:
                if (text) column_.field = std::move(*text);
                return true;
            case Role::Type:
                if (text) column_.type = std::move(*text);
                return true;
            case Role::Null:
                if (text) column_.null = std::move(*text);
                return true;
            case Role::Extra:
                if (text) column_.extra = std::move(*text);
                return true;
            case Role::Default:
                if (text) {
                    column_.default_kind = ColumnParts::Default::Text;
                    column_.default_text = std::move(*text);
                } else if (is_null) {
                    column_.default_kind = ColumnParts::Default::Null;
                }
                return true;
            default: return true;
        }
    }

    // A text value kept as the member's; any other leaves the member absent.
    bool keep(const string_t* text, SchemaDocument::Span& member) {
        if (!text) return true;
        auto kept = store(*text);
        if (!kept) return false;
        member = *kept;
        return true;
    }

    // A column is kept only when it could be added.
    bool end_column() {
        const auto definition = build_column_definition(column_);
        if (!definition) return true;
        auto field = store(*column_.field);
        if (!field) return false;
        auto def = store(*definition);
        if (!def) return false;
        doc_.columns_.push_back({*field, *def});
        ++doc_.tables_.back().column_count;
        return true;
    }

    std::optional<SchemaDocument::Span> store(std::string_view s) {
        if (s.size() > UINT32_MAX - doc_.texts_.size()) {
            refuse("document trop grand");
            return std::nullopt;
        }
        const SchemaDocument::Span span{static_cast<std::uint32_t>(doc_.texts_.size()),
                                        static_cast<std::uint32_t>(s.size())};
        doc_.texts_.append(s);
        return span;
    }

    SchemaDocument& doc_;
    std::vector<Where> stack_;
    Role pending_ = Role::None;
    bool seen_document_ = false;
    ColumnParts column_;
};

Result<SchemaDocument> read_schema_document(std::string_view text) {
    SchemaDocument doc;
    try {
        SchemaReader reader(text, doc);
        if (auto r = jsonsax::sax_read(reader); !r) return fail(std::move(r.error()));
        reader.order();
    } catch (const std::exception& e) {
        return fail(json_fault_text(e.what()));
    }
    return doc;
}

// g++ 12 takes asio's recycling frame allocator for a mismatched new/delete pair in this coroutine
// (with the sanitizers on); the pair is asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<SchemaSyncCounts>> sync_schema(runtime::Runtime& rt, backup::DbSession db,
                                                      const SchemaDocument& doc) {
    auto tables_fn = [&db] { return list_tables(db); };
    auto tables_task = runtime::run_blocking_result(rt, "Tâche annulée", tables_fn);
    auto tables = co_await std::move(tables_task);
    if (!tables) co_return fail(tables.error());
    auto triggers_fn = [&db] { return list_triggers(db); };
    auto triggers_task = runtime::run_blocking_result(rt, "Tâche annulée", triggers_fn);
    auto triggers = co_await std::move(triggers_task);
    if (!triggers) co_return fail(triggers.error());
    const std::vector<std::string>& existing_tables = *tables;
    const std::vector<std::string>& existing_triggers = *triggers;

    SchemaSyncCounts counts;
    for (std::size_t i = 0; i < doc.table_count(); ++i) {
        const SchemaDocument::Table table = doc.table(i);
        const std::string name(table.name);
        if (!contains(existing_tables, name)) {
            if (table.create_sql.empty()) continue;
            const std::string step = fmt::format("CREATE TABLE {}", name);
            auto create_fn = [&db, create = table.create_sql, &step] { return with_step(run_sql(db, create), step); };
            auto r_task = runtime::run_blocking_result(rt, "Tâche CREATE TABLE annulée", create_fn);
            auto r = co_await std::move(r_task);
            if (!r) co_return fail(r.error());
            ++counts.tables;
            continue;
        }
        const std::string columns_step = fmt::format("Lecture colonnes {}", name);
        auto columns_fn = [&db, &name, &columns_step] { return with_step(list_columns(db, name), columns_step); };
        auto cols_task = runtime::run_blocking_result(rt, "Tâche colonnes annulée", columns_fn);
        auto cols = co_await std::move(cols_task);
        if (!cols) co_return fail(cols.error());
        for (std::size_t k = 0; k < table.column_count; ++k) {
            const SchemaDocument::Column column = doc.column(table.first_column + k);
            if (contains(*cols, column.field)) continue;
            const std::string sql = fmt::format(fmt::runtime(ADD_COLUMN_TEMPLATE), quote_identifier(name),
                                                column.definition);
            const std::string step = fmt::format("ALTER TABLE {} ADD {}", name, column.field);
            auto add_fn = [&db, &sql, &step] { return with_step(run_sql(db, sql), step); };
            auto r_task = runtime::run_blocking_result(rt, "Tâche ALTER annulée", add_fn);
            auto r = co_await std::move(r_task);
            if (!r) co_return fail(r.error());
            ++counts.columns;
        }
    }
    for (std::size_t i = 0; i < doc.trigger_count(); ++i) {
        const SchemaDocument::Trigger trigger = doc.trigger(i);
        if (contains(existing_triggers, trigger.name) || trigger.create_sql.empty()) continue;
        const std::string script = fmt::format(fmt::runtime(TRIGGER_SCRIPT_TEMPLATE),
                                               trigger_statement(trigger.create_sql));
        const std::string step = fmt::format("CREATE TRIGGER {}", trigger.name);
        auto create_fn = [&db, &script, &step] { return with_step(run_sql(db, script), step); };
        auto r_task = runtime::run_blocking_result(rt, "Tâche CREATE TRIGGER annulée", create_fn);
        auto r = co_await std::move(r_task);
        if (!r) co_return fail(r.error());
        ++counts.triggers;
    }
    co_return counts;
}
#pragma GCC diagnostic pop

}  // namespace orvalis::install
