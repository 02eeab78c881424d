#include <gtest/gtest.h>

#include <fmt/format.h>

#include "updater/install/schema_sync.hpp"

using namespace orvalis;

namespace {

// The definition the document reader keeps for one element of a table's `columns`; none when the
// element is passed over.
std::optional<std::string> definition_of(const std::string& column) {
    auto doc = install::read_schema_document(R"({"tables":{"t":{"columns":[)" + column + "]}}}");
    EXPECT_TRUE(doc) << doc.error();
    if (!doc || doc->table_count() != 1 || doc->table(0).column_count == 0) return std::nullopt;
    EXPECT_EQ(doc->table(0).column_count, 1u);
    return std::string(doc->column(doc->table(0).first_column).definition);
}

std::vector<std::string> table_names(const install::SchemaDocument& doc) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < doc.table_count(); ++i) out.emplace_back(doc.table(i).name);
    return out;
}

}  // namespace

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
    EXPECT_EQ(install::strip_definer("CREATE DEFINER=`u`@`h` TRIGGER x;"), "CREATE TRIGGER x;");
}

TEST(SchemaRules, ClientOutput) {
    EXPECT_EQ(install::parse_lines("cabinet\r\n  patients \n\n journal"),
              (std::vector<std::string>{"cabinet", "patients", "journal"}));
    EXPECT_EQ(install::parse_first_column("trg1\tINSERT\tpatients\r\n\ttrailing\n  trg2 \tx\nlast"),
              (std::vector<std::string>{"trg1", "trg2", "last"}));
    EXPECT_TRUE(install::parse_first_column("").empty());
}

TEST(SchemaRules, DocumentOrderAndRepeatedNames) {
    // Members by name in byte order, the later of a repeated name kept.
    const auto doc = install::read_schema_document(
        R"j({"tables":{"b":{"create_sql":"1"},"a":{"create_sql":"2"},"B":{"create_sql":"3"},"a":{"create_sql":"4"},"é":{"create_sql":"5"},"ab":{"create_sql":"6"}}})j");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(table_names(*doc), (std::vector<std::string>{"B", "a", "ab", "b", "é"}));
    EXPECT_EQ(doc->table(1).create_sql, "4");
}

namespace {

// What the reader keeps of a document, written back as "table(create_sql)[field:definition…]"
// and "trigger(create_sql)".
std::string kept(std::string_view text) {
    auto doc = install::read_schema_document(text);
    if (!doc) return "error: " + doc.error();
    std::string out;
    for (std::size_t i = 0; i < doc->table_count(); ++i) {
        const auto t = doc->table(i);
        out += fmt::format("{}({})[", t.name, t.create_sql);
        for (std::size_t k = 0; k < t.column_count; ++k) {
            const auto c = doc->column(t.first_column + k);
            out += fmt::format("{}{}:{}", k ? "," : "", c.field, c.definition);
        }
        out += "] ";
    }
    for (std::size_t i = 0; i < doc->trigger_count(); ++i)
        out += fmt::format("{}({}) ", doc->trigger(i).name, doc->trigger(i).create_sql);
    return out;
}

}  // namespace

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
    EXPECT_TRUE(kept(R"({"tables":{"a":{}}} x)").starts_with("error: ")) << kept(R"({"tables":{"a":{}}} x)");
}
