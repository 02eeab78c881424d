#include "updater/install/schema_sync.hpp"

#include <algorithm>

#include "updater/install/file_ops.hpp"
#include "util/file.hpp"
#include "util/pcre2.hpp"
#include "util/text.hpp"

namespace orvalis::install {

namespace {

using nlohmann::json;

// The member `key` of an object with the wanted type; none otherwise.
const json* member(const json& v, const char* key, json::value_t type) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    if (it == v.end() || it->type() != type) return nullptr;
    return &*it;
}

const std::string* text_member(const json& v, const char* key) {
    const json* m = member(v, key, json::value_t::string);
    return m ? m->get_ptr<const std::string*>() : nullptr;
}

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

std::optional<std::string> build_column_definition(const json& column) {
    const std::string* type = text_member(column, "Type");
    if (!type) return std::nullopt;
    const std::string* null_member = text_member(column, "Null");
    const std::string null_text = null_member ? *null_member : "YES";
    const std::string* extra_member = text_member(column, "Extra");
    const std::string extra = extra_member ? *extra_member : "";
    if (text::ascii_lower(extra).find("auto_increment") != std::string::npos) return std::nullopt;

    const std::string* field = text_member(column, "Field");
    if (!field) return std::nullopt;
    std::string def = fmt::format("{} {}", quote_identifier(*field), *type);
    def += text::iequals_ascii(null_text, "NO") ? " NOT NULL" : " NULL";

    if (column.is_object()) {
        const auto it = column.find("Default");
        if (it != column.end() && it->is_string()) {
            const auto& v = it->get_ref<const std::string&>();
            const std::string u = upper_for_keywords(v);
            if (u.starts_with("CURRENT_TIMESTAMP") || u == "CURRENT_DATE" || u == "CURRENT_TIME" || v.starts_with("("))
                def += fmt::format(" DEFAULT {}", v);
            else
                def += fmt::format(" DEFAULT '{}'", escape_sql_text(v));
        } else if (it != column.end() && it->is_null() && text::iequals_ascii(null_text, "YES")) {
            def += " DEFAULT NULL";
        }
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
    if (const json* tables_doc = member(doc, "tables", json::value_t::object)) {
        for (const auto& [name, table] : tables_doc->items()) {
            if (!contains(existing_tables, name)) {
                const std::string* create = text_member(table, "create_sql");
                if (!create || create->empty()) continue;
                const std::string step = fmt::format("CREATE TABLE {}", name);
                auto create_fn = [&db, create, &step] { return with_step(run_sql(db, *create), step); };
                auto r_task = runtime::run_blocking_result(rt, "Tâche CREATE TABLE annulée", create_fn);
                auto r = co_await std::move(r_task);
                if (!r) co_return fail(r.error());
                ++counts.tables;
                continue;
            }
            const std::string table_name = name;
            const std::string columns_step = fmt::format("Lecture colonnes {}", name);
            auto columns_fn = [&db, &table_name, &columns_step] {
                return with_step(list_columns(db, table_name), columns_step);
            };
            auto cols_task = runtime::run_blocking_result(rt, "Tâche colonnes annulée", columns_fn);
            auto cols = co_await std::move(cols_task);
            if (!cols) co_return fail(cols.error());
            const json* columns = member(table, "columns", json::value_t::array);
            if (!columns) continue;
            for (const json& column : *columns) {
                const std::string* field = text_member(column, "Field");
                if (!field || contains(*cols, *field)) continue;
                auto def = build_column_definition(column);
                if (!def) continue;
                const std::string sql = fmt::format(fmt::runtime(ADD_COLUMN_TEMPLATE), quote_identifier(table_name),
                                                    *def);
                const std::string step = fmt::format("ALTER TABLE {} ADD {}", name, *field);
                auto add_fn = [&db, &sql, &step] { return with_step(run_sql(db, sql), step); };
                auto r_task = runtime::run_blocking_result(rt, "Tâche ALTER annulée", add_fn);
                auto r = co_await std::move(r_task);
                if (!r) co_return fail(r.error());
                ++counts.columns;
            }
        }
    }
    if (const json* triggers_doc = member(doc, "triggers", json::value_t::object)) {
        for (const auto& [name, trigger] : triggers_doc->items()) {
            if (contains(existing_triggers, name)) continue;
            const std::string* create = text_member(trigger, "create_sql");
            if (!create || create->empty()) continue;
            const std::string script = fmt::format(fmt::runtime(TRIGGER_SCRIPT_TEMPLATE), trigger_statement(*create));
            const std::string step = fmt::format("CREATE TRIGGER {}", name);
            auto create_fn = [&db, &script, &step] { return with_step(run_sql(db, script), step); };
            auto r_task = runtime::run_blocking_result(rt, "Tâche CREATE TRIGGER annulée", create_fn);
            auto r = co_await std::move(r_task);
            if (!r) co_return fail(r.error());
            ++counts.triggers;
        }
    }
    co_return counts;
}
#pragma GCC diagnostic pop

}  // namespace orvalis::install
