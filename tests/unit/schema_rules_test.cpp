/*
 * Checks how schema sync reads a JSON schema document, plus its statement helpers.
 * read_schema_document keeps only the top-level "tables" and "triggers" objects and orders their
 * members by the bytes of their unescaped names. A later repeated name replaces the earlier member
 * whatever its type, and each usable element of a table's columns becomes a definition. The
 * helpers render what a document kept as one string, so cases compare text. Later tests stress
 * repeated names, memory, many names, byte order and reading in pieces with SchemaDocumentReader.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/memory_room.hpp"
#include "updater/install/schema_sync.hpp"

using namespace orvalis;

namespace {

// The definition the document reader keeps for one element of a table's `columns`; none when the
// element is passed over.
std::optional<std::string> definition_of(const std::string& column) {
    // Wraps the element as the only column of a table named t, so the document stays valid JSON
    // and only the element's handling varies.
    auto doc = install::read_schema_document(R"({"tables":{"t":{"columns":[)" + column + "]}}}");
    EXPECT_TRUE(doc) << doc.error();
    if (!doc || doc->table_count() != 1) return std::nullopt;
    const auto columns = doc->table_columns(0);
    // An element that the reader passes over leaves the columns list empty.
    if (columns.empty()) return std::nullopt;
    EXPECT_EQ(columns.size(), 1u);
    // table_columns gives indexes and column resolves one of them; any index it lists must
    // resolve.
    const auto kept = doc->column(columns[0]);
    EXPECT_TRUE(kept);
    return kept ? std::optional<std::string>(kept->definition) : std::nullopt;
}

std::vector<std::string> table_names(const install::SchemaDocument& doc) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < doc.table_count(); ++i) out.emplace_back(doc.table_name(i).view());
    return out;
}

}  // namespace

// The cases show the rules. The name is backtick-quoted with backticks doubled. Null "NO" in any
// letter case gives NOT NULL, and any other value gives NULL. A string default is single-quoted
// with quotes and backslashes doubled, unless it is a current_timestamp form, a bare current_date
// or current_time, or starts with a parenthesis. A null default gives DEFAULT NULL only on a
// nullable column, and other non-string defaults are dropped. Extra is appended. auto_increment
// columns, non-string types, missing names and non-objects are passed over.
TEST(SchemaRules, ColumnDefinitions) {
    struct Case {
        const char* column;  // JSON text
        std::optional<std::string> def;
    } cases[] = {
        {R"j({"Field":"a","Type":"int(11)","Null":"NO","Default":"0"})j", "`a` int(11) NOT NULL DEFAULT '0'"},
        {R"j({"Field":"t","Type":"timestamp","Null":"YES","Default":"current_timestamp()","Extra":"on update current_timestamp()"})j",
         "`t` timestamp NULL DEFAULT current_timestamp() on update current_timestamp()"},
        {R"j({"Field":"t","Type":"datetime(6)","Default":"CURRENT_TIMESTAMP(6)"})j",
         "`t` datetime(6) NULL DEFAULT CURRENT_TIMESTAMP(6)"},
        {R"j({"Field":"d","Type":"date","Default":"current_date"})j", "`d` date NULL DEFAULT current_date"},
        {R"j({"Field":"d","Type":"time","Default":"Current_Time"})j", "`d` time NULL DEFAULT Current_Time"},
        {R"j({"Field":"d","Type":"date","Default":"CURRENT_DATE()"})j", "`d` date NULL DEFAULT 'CURRENT_DATE()'"},
        {R"j({"Field":"u","Type":"varchar(36)","Default":"(uuid())"})j", "`u` varchar(36) NULL DEFAULT (uuid())"},
        {R"j({"Field":"u","Type":"varchar(36)","Default":" (uuid())"})j", "`u` varchar(36) NULL DEFAULT ' (uuid())'"},
        // Full case mapping: the dotless i upper-cases to I.
        {R"j({"Field":"t","Type":"timestamp","Default":"current_tımestamp()"})j",
         "`t` timestamp NULL DEFAULT current_tımestamp()"},
        {R"j({"Field":"s","Type":"varchar(9)","Null":"NO","Default":""})j", "`s` varchar(9) NOT NULL DEFAULT ''"},
        {R"j({"Field":"s","Type":"varchar(9)","Default":"l'été \\ fin"})j",
         R"j(`s` varchar(9) NULL DEFAULT 'l''été \\ fin')j"},
        {R"j({"Field":"n","Type":"int","Null":"NO","Default":null})j", "`n` int NOT NULL"},
        {R"j({"Field":"n","Type":"int","Default":null})j", "`n` int NULL DEFAULT NULL"},
        {R"j({"Field":"n","Type":"int","Null":"yes","Default":null})j", "`n` int NULL DEFAULT NULL"},
        {R"j({"Field":"n","Type":"int","Null":"no"})j", "`n` int NOT NULL"},
        {R"j({"Field":"n","Type":"int","Null":"maybe"})j", "`n` int NULL"},
        {R"j({"Field":"n","Type":"int","Null":false,"Default":null})j", "`n` int NULL DEFAULT NULL"},
        {R"j({"Field":"n","Type":"int","Default":5})j", "`n` int NULL"},
        {R"j({"Field":"n","Type":"int","Default":true,"Extra":"COMMENT 'x'"})j", "`n` int NULL COMMENT 'x'"},
        {R"j({"Field":"id","Type":"int","Null":"NO","Extra":"auto_increment"})j", std::nullopt},
        {R"j({"Field":"id","Type":"int","Extra":"AUTO_INCREMENT PRIMARY KEY"})j", std::nullopt},
        {R"j({"Field":"n","Type":5})j", std::nullopt},
        {R"j({"Type":"int"})j", std::nullopt},
        {R"j("not an object")j", std::nullopt},
        // A name is quoted as an identifier, never spliced.
        {R"j({"Field":"x` INT, DROP TABLE cabinet, ADD `y","Type":"int"})j",
         "`x`` INT, DROP TABLE cabinet, ADD ``y` int NULL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(definition_of(c.column), c.def) << c.column;
    }
}

// A DEFINER=user@host right after CREATE is removed whatever its letter case, spacing or quoting,
// but a DEFINER= inside the body is left. Semicolons ending the text and surrounding spaces are
// trimmed, while a semicolon followed by a newline stays.
TEST(SchemaRules, TriggerStatements) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"CREATE DEFINER=`root`@`localhost` TRIGGER t BEFORE INSERT ON p FOR EACH ROW BEGIN END;",
         "CREATE TRIGGER t BEFORE INSERT ON p FOR EACH ROW BEGIN END"},
        {"CREATE definer = root@'%' TRIGGER t", "CREATE TRIGGER t"},
        {"CREATE DEFINER=a@b TRIGGER t BEGIN SET @x='DEFINER=c@d'; END;;",
         "CREATE TRIGGER t BEGIN SET @x='DEFINER=c@d'; END"},
        {"CREATE TRIGGER t BEGIN END;\n", "CREATE TRIGGER t BEGIN END;"},
        {"  CREATE TRIGGER t BEGIN END  ", "CREATE TRIGGER t BEGIN END"},
        {"CREATE TRIGGER t", "CREATE TRIGGER t"},
    };
    for (const auto& c : cases) EXPECT_EQ(install::trigger_statement(c.in), c.out) << c.in;
    // strip_definer on its own keeps the trailing semicolon.
    EXPECT_EQ(install::strip_definer("CREATE DEFINER=`u`@`h` TRIGGER x;"), "CREATE TRIGGER x;");
}

// parse_lines splits on newlines, trims spaces and carriage returns, and drops blank lines.
// parse_first_column keeps the trimmed first tab-separated field of each line, skipping lines
// where that field is empty, and it keeps a last line that has no newline.
TEST(SchemaRules, ClientOutput) {
    EXPECT_EQ(install::parse_lines("cabinet\r\n  patients \n\n journal"),
              (std::vector<std::string>{"cabinet", "patients", "journal"}));
    EXPECT_EQ(install::parse_first_column("trg1\tINSERT\tpatients\r\n\ttrailing\n  trg2 \tx\nlast"),
              (std::vector<std::string>{"trg1", "trg2", "last"}));
    EXPECT_TRUE(install::parse_first_column("").empty());
}

// "B" (0x42) sorts below every lower-case name, "a" below its extension "ab", and é's lead byte
// 0xC3 above all ASCII. Index 1 is the second "a", hence "4".
TEST(SchemaRules, DocumentOrderAndRepeatedNames) {
    // Members by name in byte order, the later of a repeated name kept.
    const auto doc = install::read_schema_document(
        R"j({"tables":{"b":{"create_sql":"1"},"a":{"create_sql":"2"},"B":{"create_sql":"3"},"a":{"create_sql":"4"},"é":{"create_sql":"5"},"ab":{"create_sql":"6"}}})j");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(table_names(*doc), (std::vector<std::string>{"B", "a", "ab", "b", "é"}));
    EXPECT_EQ(doc->table_create_sql(1).view(), "4");
}

namespace {

// What the reader keeps of a document, written back as "table(create_sql)[field:definition…]"
// and "trigger(create_sql)".
std::string kept_of(const install::SchemaDocument& doc) {
    std::string out;
    for (std::size_t i = 0; i < doc.table_count(); ++i) {
        out += fmt::format("{}({})[", doc.table_name(i).view(), doc.table_create_sql(i).view());
        const auto columns = doc.table_columns(i);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const auto c = doc.column(columns[k]);
            // "?" marks a column index that column() cannot resolve; kept columns are separated by
            // commas.
            out += c ? fmt::format("{}{}:{}", k ? "," : "", c->field, c->definition) : "?";
        }
        out += "] ";
    }
    for (std::size_t i = 0; i < doc.trigger_count(); ++i)
        out += fmt::format("{}({}) ", doc.trigger_name(i).view(), doc.trigger_create_sql(i).view());
    return out;
}

std::string kept(std::string text) {
    auto doc = install::read_schema_document(std::move(text));
    // A failed read becomes "error: " plus the reader's message, so error cases compare as text
    // too.
    if (!doc) return "error: " + doc.error();
    return kept_of(*doc);
}

}  // namespace

// The cases also show the following. A later "tables" that is not an object leaves nothing. A
// later create_sql that is not a string empties the statement, and a later Field that is not a
// string drops the column. A later Default that is not a string drops the default. Members nested
// deeper in a trigger are ignored.
TEST(SchemaRules, TheReaderKeepsWhatTheRulesUse) {
    struct Case {
        const char* doc;
        const char* kept;
    } cases[] = {
        // A member given again is the later one, whatever its type.
        {R"({"tables":{"a":{"create_sql":"X"}},"tables":5})", ""},
        {R"({"tables":5,"tables":{"a":{}}})", "a()[] "},
        {R"({"tables":{"a":{"create_sql":"X","create_sql":7}}})", "a()[] "},
        {R"({"tables":{"a":{"create_sql":7,"create_sql":"Y"}}})", "a(Y)[] "},
        {R"({"tables":{"a":{"columns":[{"Field":"x","Type":"int"}],"columns":"no"}}})", "a()[] "},
        {R"({"tables":{"a":{"columns":[{"Field":"x","Type":"int"}],"columns":[{"Field":"y","Type":"int"}]}}})",
         "a()[y:`y` int NULL] "},
        {R"({"tables":{"a":{"columns":[{"Field":"x","Type":"int","Field":5}]}}})", "a()[] "},
        {R"({"tables":{"a":{"columns":[{"Field":"x","Type":"int","Default":"1","Default":[]}]}}})",
         "a()[x:`x` int NULL] "},
        {R"({"tables":{"a":{"create_sql":"X"},"a":3}})", "a()[] "},
        {R"({"triggers":{"t":{"create_sql":"X"},"t":5}})", "t() "},
        {R"({"triggers":{"t":{"create_sql":"X"}},"triggers":{"u":{"create_sql":"Y"}}})", "u(Y) "},
        // A table is kept whatever its value: when it exists its columns are listed.
        {R"({"tables":{"b":[1],"a":"x"},"triggers":{"t":{"create_sql":"CREATE","other":{"create_sql":"no"}}}})",
         "a()[] b()[] t(CREATE) "},
        // Lookalikes elsewhere are nothing.
        {R"({"x":{"tables":{"a":{}}},"tables":{"a":{"columns":[[{"Field":"x","Type":"int"}],{"z":{"Field":"y","Type":"int"}}]}}})",
         "a()[] "},
        {R"([{"tables":{"a":{}}}])", ""},
        {R"("tables")", ""},
        {R"({"tables":{"a":{"columns":[{"Field":"x\u0060y","Type":"int","Extra":"x"},{"Field":"i","Type":"int","Extra":"AUTO_INCREMENT"}]}}})",
         "a()[x`y:`x``y` int NULL x] "},
    };
    for (const auto& c : cases) EXPECT_EQ(kept(c.doc), c.kept) << c.doc;
    // Text after the closing brace turns the whole read into an error.
    EXPECT_TRUE(kept(R"({"tables":{"a":{}}} x)").starts_with("error: ")) << kept(R"({"tables":{"a":{}}} x)");
}

TEST(SchemaRules, ARepeatedNameIsOneMember) {
    // A million members under one name, then under two names in turn: one table each, the
    // later member's, which resets what the earlier held (here its columns).
    std::string text = R"({"tables":{)";
    // A million members all named "a", each with its own statement and one column.
    for (int i = 0; i < 1'000'000; ++i)
        text += fmt::format(R"("a":{{"create_sql":"{}","columns":[{{"Field":"c{}","Type":"int"}}]}},)", i, i);
    // Then x and y alternate a thousand times; each must end with its last statement, x999 and
    // y999.
    for (int i = 0; i < 1'000; ++i)
        text += fmt::format(R"("x":{{"create_sql":"x{}"}},"y":{{"create_sql":"y{}"}},)", i, i);
    // The same name written with an escape is the same name.
    text += R"("\u0061":{"create_sql":"last"}},"triggers":{)";
    // Likewise a million triggers named t follow, ended by t:7, which keeps t with an empty
    // statement.
    for (int i = 0; i < 1'000'000; ++i) text += fmt::format(R"("t":{{"create_sql":"{}"}},)", i);
    text += R"("t":7}})";
    EXPECT_EQ(kept(text), "a(last)[] x(x999)[] y(y999)[] t() ");
}

TEST(SchemaRules, NamesWrittenWithEscapesAreTheirText) {
    // Escaped names order and repeat as the text they stand for; so do their statements.
    EXPECT_EQ(
        kept(R"({"tables":{"b\u00e9":{"create_sql":"1"},"b":{"create_sql":"C\"1\n"},"\u0062":{"create_sql":"C\u00e9"},)"
             R"("a\"q":0,"a\"q":{"create_sql":"2"}},"triggers":{"t\\":{"create_sql":"E\\"},"t\u005c":{}}})"),
        "a\"q(2)[] b(Cé)[] bé(1)[] t\\() ");
}

// Every repeat after the first is the non-object 0. The whole read, about 16 MiB of text, is
// checked against a 4 MiB allowance.
TEST(SchemaRules, ARepeatedEscapedNameIsOneMemberInLittleMemory) {
    // 16 MiB of one name written with an escape, then with another: one member, the last.
    std::string text = R"({"tables":{"\n":{"create_sql":"first"})";
    while (text.size() < (std::size_t{16} << 20)) text += R"(,"\n":0)";
    text += R"(,"\u000a":{"create_sql":"last"}}})";
    EXPECT_WITHIN_ROOM(std::size_t{4} << 20, [&] {
        auto doc = install::read_schema_document(std::move(text));
        return doc && doc->table_count() == 1 && doc->table_name(0).view() == "\n" &&
               doc->table_create_sql(0).view() == "last";
    }());
}

TEST(SchemaRules, NamesWithAndWithoutEscapesAreOneName) {
    // 1500 names, each given twice or more, written in turn with and without an escape, in an
    // order of their own: one member each, the later one's, in the order of their text.
    std::string text = R"({"tables":{)";
    std::vector<std::string> last(1500);
    for (int i = 0; i < 4000; ++i) {
        // 7919 shares no factor with 1500, so i × 7919 mod 1500 visits every n once per 1500
        // steps. Over 4000 steps each n is written two or three times.
        const int n = (i * 7919) % 1500;
        // Odd i write é as an escape and even i as its raw two bytes, so the repeats of one n mix
        // both spellings.
        text += fmt::format(R"("{}{}":{{"create_sql":"{}"}},)", i % 2 ? "\\u00e9" : "\xC3\xA9", n, i);
        // The last i written for each n is the statement that must survive.
        last[static_cast<std::size_t>(n)] = std::to_string(i);
    }
    text.back() = '}';
    text += "}";
    auto doc = install::read_schema_document(std::move(text));
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::size_t n = 0; n < last.size(); ++n) expected.emplace_back(fmt::format("\xC3\xA9{}", n), last[n]);
    // std::string compares chars as unsigned bytes, so this sort gives byte order.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(doc->table_count(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(doc->table_name(k).view(), expected[k].first);
        EXPECT_EQ(doc->table_create_sql(k).view(), expected[k].second) << expected[k].first;
    }
}

TEST(SchemaRules, ManyNamesTakeTheirPlaces) {
    // More names than the reader keeps in mind, each given twice, in an order of their own.
    std::string text = R"({"tables":{)";
    // Two passes over 5000 names. 7919 shares no factor with 5000, so each pass writes every name
    // once, in a scrambled order.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 5000; ++i)
            text += fmt::format(R"("n{}":{{"create_sql":"{}-{}"}},)", (i * 7919) % 5000, pass, i);
    text.back() = '}';
    text += "}";
    auto doc = install::read_schema_document(std::move(text));
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->table_count(), 5000u);
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back(fmt::format("n{}", i));
    std::sort(names.begin(), names.end());
    for (std::size_t k = 0; k < names.size(); ++k) {
        ASSERT_EQ(doc->table_name(k).view(), names[k]);
        // The second pass comes later, so every kept statement starts with "1-".
        EXPECT_TRUE(doc->table_create_sql(k).view().starts_with("1-")) << names[k];
    }
}

TEST(SchemaRules, NamesAreOrderedByTheirBytes) {
    // Names about eight bytes long that differ early, late or only in length, bytes below the
    // quote's and above ASCII, one written with escapes (and given twice), in an order of their
    // own; the last one ends the text. As written in the document, then as the text they are.
    const std::vector<std::pair<std::string, std::string>> names = {{"abcdefg", "abcdefg"},
                                                                    {"abcdefgh", "abcdefgh"},
                                                                    {"abcdefghi", "abcdefghi"},
                                                                    {"abcdefgh!", "abcdefgh!"},
                                                                    {"abcdefg ", "abcdefg "},
                                                                    {"abc", "abc"},
                                                                    {"ab", "ab"},
                                                                    {"", ""},
                                                                    {"a b", "a b"},
                                                                    {"a!", "a!"},
                                                                    {R"(\u00e9t\u00e9)", "été"},
                                                                    {"été", "été"},
                                                                    {"zzzzzzzzzzzz1", "zzzzzzzzzzzz1"},
                                                                    {"zzzzzzzzzzzz0", "zzzzzzzzzzzz0"},
                                                                    {"Z", "Z"},
                                                                    {"b", "b"}};
    std::string text = R"({"tables":{)";
    // 5 and 16 share no factor, so (i × 5) mod 16 writes each of the 16 names once. The last one
    // written, at i = 15, is index 11, the raw "été".
    for (std::size_t i = 0; i < names.size(); ++i)
        text += fmt::format(R"({}"{}":0)", i ? "," : "", names[(i * 5) % names.size()].first);
    text += "}}";
    auto doc = install::read_schema_document(std::move(text));
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> expected;
    for (const auto& n : names) expected.push_back(n.second);
    std::sort(expected.begin(), expected.end());
    // The escaped and raw spellings of été collapse into one expected name.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(table_names(*doc), expected);
}

namespace {

// What the reader keeps of a document given in pieces of `step` bytes as it arrives.
std::string kept_in_pieces(const std::string& text, std::size_t step) {
    install::SchemaDocumentReader reader;
    // Each feed receives the whole prefix read so far, growing by step, and feeding stops before
    // the full length; finish then gets the entire text. A text no longer than step is never fed.
    for (std::size_t end = step; end < text.size(); end += step) reader.feed(std::string_view(text).substr(0, end));
    auto doc = reader.finish(text);
    if (!doc) return "error: " + doc.error();
    return kept_of(*doc);
}

}  // namespace

TEST(SchemaRules, ADocumentReadAsItArrivesIsReadAsWhole) {
    using namespace std::string_literals;
    // Valid documents come first: one with a byte-order mark, spacing, numbers and a surrogate
    // pair, one with a deep nest outside "tables", and a top-level array. Broken inputs follow:
    // trailing junk, a cut UTF-8 sequence, a lone surrogate, a bad literal, a cut document, a NUL
    // followed by junk (the s suffix keeps both in the string) and empty text.
    const std::string texts[] = {
        R"j({"tables":{"b":{"create_sql":"CREATE TABLE b (x int)","columns":[{"Field":"x","Type":"int","Default":null},{},[]]},"a":5},"triggers":{"t":{"create_sql":"CREATE TRIGGER t"}}})j",
        "\xEF\xBB\xBF {\"tables\" : { \"\\u00e9t\\u00e9\" : { \"create_sql\" : \"x\\ud83d\\ude00y\" } , \"n\" : [1.5e3, -0, true, false, null] } } \n",
        R"({"x":[[[[{"a":"long text long text long text long text"}]]]],"tables":{"a":{}}})",
        R"([1, 22, 333, "x", {}])",
        "{\"tables\":{\"a\":{}}} x",
        "{\"tables\":{\"a\":\"\xC3\"}}",
        "{\"tables\":{\"a\":\"\\ud800\"}}",
        "{\"tables\":{\"a\":tru}}",
        "{\"tables\":{\"a\":12",
        "{\"tables\":{\"a\":{}}}\0x"s,
        "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The whole read, or its error text, is the reference that each piecewise read must equal.
        const std::string whole = kept(text);
        // A step of 1 feeds every prefix, so splits at any byte are tried, including splits inside
        // escapes and multi-byte characters.
        for (const std::size_t step : {1u, 2u, 3u, 7u, 64u}) EXPECT_EQ(kept_in_pieces(text, step), whole) << step;
    }
}
