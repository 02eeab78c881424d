#include "updater/install/schema_sync.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>

#include "updater/api/http.hpp"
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
    if (!valid) return failf("Nom de table invalide : {}", text::quoted(table));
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

namespace {

constexpr std::uint32_t NAME_ESCAPED = std::uint32_t{1} << 31;

using Text = SchemaDocument::Text;

// Whether the string just read (its value `v`) was written with an escape: its text in the
// document, from the opening quote to just past the closing one, is then longer.
bool was_escaped(std::string_view v, std::size_t opening_quote, std::size_t past_closing_quote) {
    return v.size() + 2 != past_closing_quote - opening_quote;
}

// The first eight bytes of a member's name as a number that orders as they do (the bytes past
// its end as 0, which no byte of a name without escapes is), when the name has no escape and
// eight bytes can be read there; `whole` when the name is no longer.
struct NameStart {
    std::uint64_t key = 0;
    bool known = false, whole = false;
};

NameStart name_start(std::string_view text, std::uint32_t member) {
    if ((member & NAME_ESCAPED) || member + std::size_t{9} > text.size()) return {};
    std::uint64_t w;
    std::memcpy(&w, text.data() + member + 1, 8);
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    const std::uint64_t v = w ^ (ones * '"');
    const std::uint64_t quotes = (v - ones) & ~v & highs;  // the lowest one marks the closing quote
    NameStart out{0, true, quotes != 0};
    if (quotes != 0) {
        const int bytes = std::countr_zero(quotes) / 8;
        w = bytes == 0 ? 0 : w & (~std::uint64_t{0} >> (64 - 8 * bytes));
    }
    out.key = __builtin_bswap64(w);
    return out;
}

// The name of a member whose name holds no escape: up to the closing quote, which the text has
// (names are short: a loop is quicker than a call).
std::string_view plain_name(std::string_view text, std::size_t quote) {
    const char* const first = text.data() + quote + 1;
    const char* end = first;
    while (*end != '"') ++end;
    return {first, static_cast<std::size_t>(end - first)};
}

// An escaped name, decoded once as it is read: the offset of its opening quote in the text (4
// bytes), its length (a varint), its bytes. A member with an escaped name is the offset of this
// record in SchemaDocument's names, with NAME_ESCAPED set.
std::uint32_t store_name(std::string& names, std::string_view name, std::uint32_t quote) {
    const auto at = static_cast<std::uint32_t>(names.size());
    char q[4];
    std::memcpy(q, &quote, sizeof q);
    names.append(q, sizeof q);
    for (std::size_t n = name.size();; n >>= 7) {
        names.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        if (n <= 0x7F) break;
    }
    names.append(name);
    return at | NAME_ESCAPED;
}

std::uint32_t stored_quote(std::string_view names, std::uint32_t member) {
    std::uint32_t q;
    std::memcpy(&q, names.data() + (member & ~NAME_ESCAPED), sizeof q);
    return q;
}

void set_stored_quote(std::string& names, std::uint32_t member, std::uint32_t quote) {
    std::memcpy(names.data() + (member & ~NAME_ESCAPED), &quote, sizeof quote);
}

std::string_view stored_name(std::string_view names, std::uint32_t member) {
    std::size_t at = (member & ~NAME_ESCAPED) + 4, size = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(names[at++]);
        size |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return names.substr(at, size);
}

// Where the member's name stands in the text: the offset of its opening quote.
std::uint32_t member_place(std::string_view names, std::uint32_t member) {
    return member & NAME_ESCAPED ? stored_quote(names, member) : member;
}

// The member's name: a view into the text, or into the decoded names.
std::string_view name_of(std::string_view text, std::string_view names, std::uint32_t member) {
    return member & NAME_ESCAPED ? stored_name(names, member) : plain_name(text, member);
}

// Where the member's value begins: past the closing quote of its name (a string of the text,
// read whole before), the ":" and the blanks around it (the value's reader passes those after it).
std::size_t member_value(std::string_view text, std::string_view names, std::uint32_t member) {
    std::size_t end = member_place(names, member) + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(text.find(':', end), text.size());
    return end + 1;
}

// What the rules read of a member of `tables` or of `triggers`, from its value: its create_sql
// (the later one) and, when `columns` are wanted, the elements of its `columns` (the later
// member) that have a text Field and Type and no auto-increment Extra. An element is judged with
// flags alone (an empty one costs its two events); what it holds is read again only for a
// column that may be added (column_parts()).
class MemberReader : public jsonsax::SaxCore {
public:
    static constexpr bool takes_views = true;
    MemberReader(std::string_view text, bool want_columns)
        : SaxCore(text, jsonsax::DOCUMENT_WORDS), want_columns_(want_columns) {}

    Text create_sql;
    std::vector<std::uint32_t> columns;

    bool key(std::string_view k) {
        if (depth() == 1) {
            pending_ = Member::None;
            if (k == "create_sql") {
                create_sql = Text();
                pending_ = Member::CreateSql;
            } else if (k == "columns") {
                columns.clear();
                pending_ = Member::Columns;
            }
        } else if (depth() == 3 && in_element_) {
            part_ = Part::None;
            if (k == "Field") {
                field_ = false;
                part_ = Part::Field;
            } else if (k == "Type") {
                type_ = false;
                part_ = Part::Type;
            } else if (k == "Extra") {
                auto_increment_ = false;
                part_ = Part::Extra;
            }
        }
        return true;
    }

    bool string(std::string_view v) {
        if (depth() == 1) {
            if (std::exchange(pending_, Member::None) == Member::CreateSql)
                create_sql = was_escaped(v, string_start(), read()) ? Text(std::string(v)) : Text(v);
        } else if (depth() == 3 && in_element_) {
            switch (std::exchange(part_, Part::None)) {
                case Part::Field: field_ = true; break;
                case Part::Type: type_ = true; break;
                case Part::Extra: auto_increment_ = holds_auto_increment(v); break;
                case Part::None: break;
            }
        }
        return true;
    }
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        if (depth() == 3 && in_columns_) {
            in_element_ = true;
            element_ = static_cast<std::uint32_t>(read() - 1);
            field_ = type_ = auto_increment_ = false;
            part_ = Part::None;
        }
        return opened();
    }
    bool end_object() {
        if (depth() == 3 && in_element_) {
            in_element_ = false;
            if (field_ && type_ && !auto_increment_) columns.push_back(element_);
        }
        leave();
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        if (depth() == 2 && pending_ == Member::Columns) in_columns_ = want_columns_;
        return opened();
    }
    bool end_array() {
        if (depth() == 2) in_columns_ = false;
        leave();
        return true;
    }

private:
    enum class Member { None, CreateSql, Columns };
    enum class Part { None, Field, Type, Extra };

    // A value that is not text, or the start of one that holds others: the member or part whose
    // value it is stays absent.
    bool scalar() {
        if (depth() == 1) pending_ = Member::None;
        if (depth() == 3) part_ = Part::None;
        return true;
    }
    bool opened() {
        if (depth() == 2) pending_ = Member::None;
        if (depth() == 4) part_ = Part::None;
        return true;
    }

    // As build_column_definition judges Extra: its lower-case form holds "auto_increment".
    static bool holds_auto_increment(std::string_view extra) {
        static constexpr std::string_view word = "auto_increment";
        return std::search(extra.begin(), extra.end(), word.begin(), word.end(),
                           [](char c, char w) { return text::ascii_lower(c) == w; }) != extra.end();
    }

    bool want_columns_;
    Member pending_ = Member::None;
    bool in_columns_ = false, in_element_ = false;
    std::uint32_t element_ = 0;
    bool field_ = false, type_ = false, auto_increment_ = false;
    Part part_ = Part::None;
};

struct Member {
    Text create_sql;
    std::vector<std::uint32_t> columns;
};

Member read_member(std::string_view text, std::string_view names, std::uint32_t member, bool want_columns) {
    MemberReader reader(text, want_columns);
    // The document was read whole: its parts read again as they did.
    (void)jsonsax::sax_read_value(reader, member_value(text, names, member));
    return {std::move(reader.create_sql), std::move(reader.columns)};
}

// One element of a table's `columns`: the members of its definition.
class ColumnReader : public jsonsax::SaxCore {
public:
    static constexpr bool takes_views = true;
    explicit ColumnReader(std::string_view text) : SaxCore(text, jsonsax::DOCUMENT_WORDS) {}

    ColumnParts parts;

    bool key(std::string_view k) {
        if (depth() != 1) return true;
        part_ = Part::None;
        if (k == "Field") {
            parts.field.reset();
            part_ = Part::Field;
        } else if (k == "Type") {
            parts.type.reset();
            part_ = Part::Type;
        } else if (k == "Null") {
            parts.null.reset();
            part_ = Part::Null;
        } else if (k == "Default") {
            parts.default_kind = ColumnParts::Default::Absent;
            parts.default_text.clear();
            part_ = Part::Default;
        } else if (k == "Extra") {
            parts.extra.reset();
            part_ = Part::Extra;
        }
        return true;
    }
    bool string(std::string_view v) {
        if (depth() != 1) return true;
        switch (std::exchange(part_, Part::None)) {
            case Part::Field: parts.field.emplace(v); break;
            case Part::Type: parts.type.emplace(v); break;
            case Part::Null: parts.null.emplace(v); break;
            case Part::Extra: parts.extra.emplace(v); break;
            case Part::Default:
                parts.default_kind = ColumnParts::Default::Text;
                parts.default_text.assign(v);
                break;
            case Part::None: break;
        }
        return true;
    }
    bool null() {
        if (depth() == 1 && std::exchange(part_, Part::None) == Part::Default)
            parts.default_kind = ColumnParts::Default::Null;
        return true;
    }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool start_object(std::size_t) { return opened(); }
    bool end_object() { return closed(); }
    bool start_array(std::size_t) { return opened(); }
    bool end_array() { return closed(); }

private:
    enum class Part { None, Field, Type, Null, Default, Extra };

    bool scalar() {
        if (depth() == 1) part_ = Part::None;
        return true;
    }
    bool opened() {
        if (!enter()) return false;
        if (depth() == 2) part_ = Part::None;
        return true;
    }
    bool closed() {
        leave();
        return true;
    }

    Part part_ = Part::None;
};

}  // namespace

SchemaDocument::Text SchemaDocument::table_name(std::size_t i) const {
    return Text(name_of(text_, names_, tables_[i]));
}

SchemaDocument::Text SchemaDocument::table_create_sql(std::size_t i) const {
    return read_member(text_, names_, tables_[i], false).create_sql;
}

std::vector<std::uint32_t> SchemaDocument::table_columns(std::size_t i) const {
    return read_member(text_, names_, tables_[i], true).columns;
}

ColumnParts SchemaDocument::column_parts(std::uint32_t element) const {
    ColumnReader reader(text_);
    (void)jsonsax::sax_read_value(reader, element);
    return std::move(reader.parts);
}

std::optional<SchemaDocument::Column> SchemaDocument::column(std::uint32_t element) const {
    ColumnParts parts = column_parts(element);
    auto definition = build_column_definition(parts);
    if (!definition || !parts.field) return std::nullopt;
    return Column{std::move(*parts.field), std::move(*definition)};
}

SchemaDocument::Text SchemaDocument::trigger_name(std::size_t i) const {
    return Text(name_of(text_, names_, triggers_[i]));
}

SchemaDocument::Text SchemaDocument::trigger_create_sql(std::size_t i) const {
    return read_member(text_, names_, triggers_[i], false).create_sql;
}

// The schema document's reader: the strict reader's events, of which it keeps only where each
// member of the root's `tables` and `triggers` stands (of a member given again at the root, the
// later one, whatever its value). A name met again among the recent ones takes the earlier
// one's place at once, so that a name repeated any number of times holds one place; the others
// are left to order().
class SchemaReader : public jsonsax::SaxCore {
public:
    static constexpr bool takes_views = true;
    explicit SchemaReader(SchemaDocument& doc) : SaxCore({}, jsonsax::DOCUMENT_WORDS), doc_(doc) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool string(std::string_view) { return scalar(); }

    bool key(std::string_view k) {
        if (depth() == 1) {
            pending_ = k == "tables" ? &doc_.tables_ : k == "triggers" ? &doc_.triggers_ : nullptr;
            if (pending_) pending_->clear();
            return true;
        }
        if (depth() == 2 && members_) return member(k);
        return true;
    }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        if (depth() == 2) {
            members_ = std::exchange(pending_, nullptr);
            recent_.fill({});
        }
        return true;
    }
    bool end_object() {
        if (depth() == 2) members_ = nullptr;
        leave();
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        if (depth() == 2) pending_ = nullptr;
        return true;
    }
    bool end_array() {
        leave();
        return true;
    }

    // Each set in name order, the later of a repeated name kept (its name stands further on).
    void order() {
        order(doc_.tables_);
        order(doc_.triggers_);
    }

private:
    bool scalar() {
        if (depth() == 1) pending_ = nullptr;
        return true;
    }

    bool member(std::string_view name) {
        const std::size_t quote = string_start();
        if (quote >= NAME_ESCAPED || doc_.names_.size() >= NAME_ESCAPED) return refuse("document trop grand");
        const auto at = static_cast<std::uint32_t>(quote);
        const bool escaped = was_escaped(name, quote, read());
        // The slot names the member and where its name stands (in the text just read, or among
        // the decoded names): telling a name apart costs no look at the members.
        Recent& slot = recent_[std::hash<std::string_view>{}(name) % recent_.size()];
        if (slot.index != 0 && holds(slot.member, name)) {
            if (escaped && (slot.member & NAME_ESCAPED)) {
                // The same decoded name: its record now stands for the later member.
                set_stored_quote(doc_.names_, slot.member, at);
            } else {
                slot.member = escaped ? store_name(doc_.names_, name, at) : at;
                (*members_)[slot.index - 1] = slot.member;
            }
            return true;
        }
        const std::uint32_t m = escaped ? store_name(doc_.names_, name, at) : at;
        members_->push_back(m);
        slot = {static_cast<std::uint32_t>(members_->size()), m};
        return true;
    }

    // Whether the member read before is named `name`.
    bool holds(std::uint32_t member, std::string_view name) const {
        if (member & NAME_ESCAPED) return stored_name(doc_.names_, member) == name;
        const std::string_view t = text();
        return t.substr(member + 1, name.size()) == name && t[member + 1 + name.size()] == '"';
    }

    void order(std::vector<std::uint32_t>& members) const {
        const std::string_view t = text(), names = doc_.names_;
        const auto name = [t, names](std::uint32_t m) { return name_of(t, names, m); };
        const auto later = [names](std::uint32_t x, std::uint32_t y) {
            return member_place(names, x) > member_place(names, y);
        };
        const auto before = [&](std::uint32_t x, std::uint32_t y) {
            // Most names differ within their first eight bytes, compared as one number.
            const NameStart sx = name_start(t, x), sy = name_start(t, y);
            if (sx.known && sy.known && sx.key != sy.key) return sx.key < sy.key;
            if (sx.known && sy.known && sx.whole && sy.whole) return later(x, y);
            const auto nx = name(x), ny = name(y);
            return nx != ny ? nx < ny : later(x, y);
        };
        if (!std::is_sorted(members.begin(), members.end(), before)) std::sort(members.begin(), members.end(), before);
        const auto same = [&](std::uint32_t x, std::uint32_t y) { return name(x) == name(y); };
        members.erase(std::unique(members.begin(), members.end(), same), members.end());
    }

    SchemaDocument& doc_;
    std::vector<std::uint32_t>* pending_ = nullptr;  // the set whose root member's value comes next
    std::vector<std::uint32_t>* members_ = nullptr;  // the set whose object is being read
    // Recent names, by their hash.
    struct Recent {
        std::uint32_t index = 0;   // 1 + the member's index in members_, 0 for none
        std::uint32_t member = 0;  // the member, as members_ holds it
    };
    std::array<Recent, 1024> recent_{};
};

struct SchemaDocumentReader::Reading {
    SchemaDocument doc;
    SchemaReader reader{doc};
    jsonsax::SaxFeed<SchemaReader> feed{reader};
    std::optional<std::string> failure;  // the reading could not go on (no memory left)
};

SchemaDocumentReader::SchemaDocumentReader() : reading_(std::make_unique<Reading>()) {}

SchemaDocumentReader::~SchemaDocumentReader() = default;

void SchemaDocumentReader::feed(std::string_view so_far) {
    if (reading_->failure) return;
    try {
        reading_->feed.feed(so_far);
    } catch (const std::exception& e) {
        reading_->failure = json_fault_text(e.what());
    }
}

Result<SchemaDocument> SchemaDocumentReader::finish(std::string text) {
    Reading& r = *reading_;
    if (r.failure) return fail(std::move(*r.failure));
    try {
        r.doc.text_ = std::move(text);
        if (auto done = r.feed.finish(r.doc.text_); !done) return fail(std::move(done.error()));
        r.reader.order();
    } catch (const std::exception& e) {
        return fail(json_fault_text(e.what()));
    }
    return std::move(r.doc);
}

Result<SchemaDocument> read_schema_document(std::string text) {
    SchemaDocumentReader reader;
    return reader.finish(std::move(text));
}

namespace {

// The text of a download, from the task that receives it to the thread that reads it, handed
// over a stretch at a time: each wake-up of the reader costs about as much as reading a few KiB.
class Handover {
public:
    static constexpr std::size_t STRETCH = std::size_t{256} << 10;

    // The text so far, which holds the one before.
    void offer(std::string_view so_far) {
        {
            const std::lock_guard lock(mu_);
            text_ = so_far;
            if (text_.size() < told_ + STRETCH) return;
            told_ = text_.size();
        }
        grown_.notify_one();
    }
    // Nothing more will come.
    void close() {
        {
            const std::lock_guard lock(mu_);
            closed_ = true;
        }
        grown_.notify_one();
    }
    // The text once it has grown a stretch past `seen`, or all of it once nothing more will
    // come; none when there is nothing more to read.
    std::optional<std::string_view> wait(std::size_t seen) {
        std::unique_lock lock(mu_);
        grown_.wait(lock, [&] { return closed_ || text_.size() >= seen + STRETCH; });
        if (text_.size() > seen) return text_;
        return std::nullopt;
    }

private:
    std::mutex mu_;
    std::condition_variable grown_;
    std::string_view text_;
    std::size_t told_ = 0;  // the size of the text when the reader was last woken
    bool closed_ = false;
};

}  // namespace

asio::awaitable<Result<SchemaDocument>> receive_schema_document(runtime::Runtime& rt, updater::HttpResponse& response,
                                                                std::size_t max_bytes) {
    using namespace asio::experimental::awaitable_operators;
    Handover handover;
    SchemaDocumentReader reader;
    std::string text;
    // Whatever befalls the download, the reading is told that it is over; the text, which it
    // reads, lives until both have ended.
    auto receive = [&]() -> asio::awaitable<Result<void>> {
        auto on_text = [&handover](std::string_view so_far) { handover.offer(so_far); };
        Result<void> received;
        try {
            auto reading = response.read_text_into(max_bytes, text, std::move(on_text));
            received = co_await std::move(reading);
        } catch (const std::exception& e) {
            received = fail(e.what());
        }
        handover.close();
        co_return received;
    };
    auto read = [&handover, &reader] {
        for (std::size_t seen = 0;;) {
            const auto so_far = handover.wait(seen);
            if (!so_far) return;
            reader.feed(*so_far);
            seen = so_far->size();
        }
    };
    // The reading first: each is started in turn, the download running on as long as the data
    // keeps coming.
    auto both = runtime::run_blocking(rt, read) && receive();
    auto [read_done, received] = co_await std::move(both);
    if (!received) co_return failf("Lecture schema : {}", received.error());
    // What the reading did not get to (all of it, when its task did not run) is read here.
    (void)read_done;
    auto doc = reader.finish(std::move(text));
    if (!doc) co_return failf("schema.json invalide : {}", doc.error());
    co_return std::move(*doc);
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
        const SchemaDocument::Text table_name = doc.table_name(i);
        const std::string_view name = table_name.view();
        if (!contains(existing_tables, name)) {
            const SchemaDocument::Text create_sql = doc.table_create_sql(i);
            if (create_sql.empty()) continue;
            const std::string step = fmt::format("CREATE TABLE {}", text::quoted(name));
            auto create_fn = [&db, create = create_sql.view(), &step] { return with_step(run_sql(db, create), step); };
            auto r_task = runtime::run_blocking_result(rt, "Tâche CREATE TABLE annulée", create_fn);
            auto r = co_await std::move(r_task);
            if (!r) co_return fail(r.error());
            ++counts.tables;
            continue;
        }
        const std::string columns_step = fmt::format("Lecture colonnes {}", text::quoted(name));
        auto columns_fn = [&db, name, &columns_step] { return with_step(list_columns(db, name), columns_step); };
        auto cols_task = runtime::run_blocking_result(rt, "Tâche colonnes annulée", columns_fn);
        auto cols = co_await std::move(cols_task);
        if (!cols) co_return fail(cols.error());
        for (const std::uint32_t element : doc.table_columns(i)) {
            // The definition is built only for a column that is missing.
            const ColumnParts column = doc.column_parts(element);
            if (!column.field || contains(*cols, *column.field)) continue;
            const std::optional<std::string> definition = build_column_definition(column);
            if (!definition) continue;
            const std::string sql = fmt::format(fmt::runtime(ADD_COLUMN_TEMPLATE), quote_identifier(name), *definition);
            const std::string step = fmt::format("ALTER TABLE {} ADD {}", text::quoted(name),
                                                 text::quoted(*column.field));
            auto add_fn = [&db, &sql, &step] { return with_step(run_sql(db, sql), step); };
            auto r_task = runtime::run_blocking_result(rt, "Tâche ALTER annulée", add_fn);
            auto r = co_await std::move(r_task);
            if (!r) co_return fail(r.error());
            ++counts.columns;
        }
    }
    for (std::size_t i = 0; i < doc.trigger_count(); ++i) {
        const SchemaDocument::Text name = doc.trigger_name(i);
        if (contains(existing_triggers, name.view())) continue;
        const SchemaDocument::Text create_sql = doc.trigger_create_sql(i);
        if (create_sql.empty()) continue;
        const std::string script = fmt::format(fmt::runtime(TRIGGER_SCRIPT_TEMPLATE),
                                               trigger_statement(create_sql.view()));
        const std::string step = fmt::format("CREATE TRIGGER {}", text::quoted(name.view()));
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
