// The schema synchronisation and the migration against the private MariaDB.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <future>
#include <optional>
#include <sstream>

#include "support/client_commands.hpp"
#include "support/locale.hpp"
#include "support/test_db.hpp"
#include "updater/install/schema_sync.hpp"

#include <nlohmann/json.hpp>

using namespace orvalis;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own copy of the test database, so tables, columns and triggers
// one test makes are not seen by another. The tests rely on that copy already holding patients
// (id, nom, prenom, naissance, notes), an empty journal (id, quoi) and the trigger
// consultations_journal, whose text is AFTER INSERT. When the base fixture skips, SetUp stops
// before any copy is made and env stays default.
class SchemaDb : public test_support::MariaDbTest {
protected:
    void SetUp() override {
        MariaDbTest::SetUp();
        if (IsSkipped()) return;
        // The copy's name joins the process id and the test's name, so two tests, or two runs of
        // the suite, do not share a database.
        name = copy_database("schema_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // connect.php is written for this copy and env is built from it. sync_schema and
        // apply_migration take their connection settings from env.connect_php, which later tests
        // overwrite or delete.
        const auto php = tmp / "connect.php";
        test_support::write_file(php, test_support::connect_php_text(db, name));
        env = test_support::test_env(php);
    }

    // The document as the update server would send it, through the installation's reader.
    Result<install::SchemaSyncCounts> sync(std::string_view text) {
        // The text goes through read_schema_document, as the installation reads the server's file.
        // A reader error comes back with the schema.json prefix, and nothing reaches the database.
        auto doc = install::read_schema_document(std::string(text));
        if (!doc) return fail("schema.json invalide : " + doc.error());
        // sync_schema is a coroutine on rt, and the promise carries its Result back to this
        // thread. get() blocks until set_value, which keeps doc, done and this alive for as long
        // as the by-reference lambda runs.
        std::promise<Result<install::SchemaSyncCounts>> done;
        rt.spawn([&]() -> asio::awaitable<void> {
            auto r = co_await install::sync_schema(rt, env, *doc);
            done.set_value(std::move(r));
        });
        return done.get_future().get();
    }
    // A json is dumped to text first, so it too passes through the reader.
    Result<install::SchemaSyncCounts> sync(const json& doc) { return sync(std::string_view(doc.dump())); }
    // Without this overload a string literal would be ambiguous, since both std::string_view and
    // json can be built from const char*.
    Result<install::SchemaSyncCounts> sync(const char* text) { return sync(std::string_view(text)); }

    // Runs q as root in this test's database and returns the client's batch output. That output
    // has one line per row, tab-separated fields and a newline after each line, and it is empty
    // when there are no rows.
    std::string sql(const std::string& q) { return db.root_sql(q, name); }

    // The runtime on which sync spawns sync_schema.
    runtime::Runtime rt{2, 2};
    std::string name;
    backup::DbEnv env;
};

// Checks for a successful result with t tables created, c columns added and g triggers created.
// ASSERT_TRUE here returns only from this helper, so the calling test goes on after a failure.
void expect_counts(const Result<install::SchemaSyncCounts>& r, unsigned t, unsigned c, unsigned g) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tables, t);
    EXPECT_EQ(r->columns, c);
    EXPECT_EQ(r->triggers, g);
}

}  // namespace

// Worked counts: one table, because only rendez_vous has a non-empty create_sql. Five columns:
// telephone, actif, remarque, cree_le and ref, since id and nom exist and numero (Extra
// AUTO_INCREMENT) is not added. The string, the entry without Field and the one without Type are
// passed over. Two triggers: patients_nom and rdv_journal, since consultations_journal exists and
// sans_sql has no create_sql.
TEST_F(SchemaDb, CreatesTablesAddsColumnsAndTriggers) {
    auto r = sync(R"j({
      "version": "2.0",
      "tables": {
        "rendez_vous": {"create_sql": "CREATE TABLE rendez_vous (id INT PRIMARY KEY AUTO_INCREMENT, le DATETIME)",
                        "columns": [{"Field": "ignored", "Type": "int"}]},
        "sans_sql": {"columns": []},
        "vide": {"create_sql": ""},
        "patients": {"columns": [
          {"Field": "id", "Type": "int(11)", "Null": "NO", "Extra": "auto_increment"},
          {"Field": "nom", "Type": "varchar(100)", "Null": "NO"},
          {"Field": "numero", "Type": "int(11)", "Null": "NO", "Extra": "AUTO_INCREMENT"},
          "not an object",
          {"Type": "int"},
          {"Field": "sans_type"},
          {"Field": "telephone", "Type": "varchar(20)", "Null": "YES", "Default": null},
          {"Field": "actif", "Type": "tinyint(1)", "Null": "NO", "Default": "1"},
          {"Field": "remarque", "Type": "varchar(50)", "Null": "NO", "Default": "l'été \\ ok"},
          {"Field": "cree_le", "Type": "timestamp", "Null": "NO", "Default": "current_timestamp()",
           "Extra": "on update current_timestamp()"},
          {"Field": "ref", "Type": "varchar(36)", "Null": "YES", "Default": "(uuid())"}
        ]}
      },
      "triggers": {
        "consultations_journal": {"create_sql": "CREATE TRIGGER consultations_journal BEFORE DELETE ON consultations FOR EACH ROW SET @x = 1"},
        "patients_nom": {"create_sql": "CREATE DEFINER=`root`@`localhost` TRIGGER patients_nom BEFORE INSERT ON patients\nFOR EACH ROW BEGIN\n  SET NEW.nom = UPPER(NEW.nom);\nEND;;"},
        "rdv_journal": {"create_sql": "CREATE TRIGGER rdv_journal AFTER INSERT ON rendez_vous FOR EACH ROW INSERT INTO journal (quoi) VALUES ('rdv')"},
        "sans_sql": {}
      }
    })j");
    expect_counts(r, 1, 5, 2);

    // New columns follow the existing prenom, naissance and notes in document order, and numero is
    // absent. A null Default shows as NULL and "1" stays a literal. current_timestamp() and its on
    // update clause stay expressions, and "(uuid())" is stored as the expression uuid().
    const auto cols = sql(
        "SELECT COLUMN_NAME, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), EXTRA FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'patients' ORDER BY ORDINAL_POSITION");
    EXPECT_EQ(cols,
              "id\tNO\t-\tauto_increment\n"
              "nom\tNO\t-\t\n"
              "prenom\tYES\tNULL\t\n"
              "naissance\tYES\tNULL\t\n"
              "notes\tYES\tNULL\t\n"
              "telephone\tYES\tNULL\t\n"
              "actif\tNO\t1\t\n"
              "remarque\tNO\t'l''été \\\\\\\\ ok'\t\n"  // the literal, escaped by the batch output
              "cree_le\tNO\tcurrent_timestamp()\ton update current_timestamp()\n"
              "ref\tYES\tuuid()\t\n");
    // A table member without create_sql is not created, whatever its columns say.
    EXPECT_EQ(sql("SHOW TABLES LIKE 'sans_sql'"), "");
    // rendez_vous was made from its create_sql alone, so the column listed beside it is not added.
    EXPECT_EQ(sql("SHOW COLUMNS FROM rendez_vous LIKE 'ignored'"), "");

    // The new triggers work; the existing one kept its own text.
    sql("INSERT INTO patients (nom) VALUES ('martin'); INSERT INTO rendez_vous (le) VALUES (NOW());");
    // patients_nom runs even though its text has a DEFINER clause, a BEGIN … END body over several
    // lines and a closing ";;".
    EXPECT_EQ(sql("SELECT nom FROM patients WHERE nom = 'MARTIN'"), "MARTIN\n");
    // CHAR(39) and CHAR(92) build the quote and the backslash without any escaping. This compares
    // the stored default of remarque byte for byte instead of through the escaped batch output
    // above.
    EXPECT_EQ(sql("SELECT remarque = CONCAT('l', CHAR(39), 'été ', CHAR(92), ' ok'), actif FROM patients "
                  "WHERE nom = 'MARTIN'"),
              "1\t1\n");
    // Only rdv_journal's row is here: the INSERT into patients wrote nothing to journal.
    EXPECT_EQ(sql("SELECT quoi FROM journal"), "rdv\n");
    // An existing trigger is matched by name and left alone; the document's BEFORE DELETE text did
    // not replace it.
    EXPECT_NE(sql("SHOW CREATE TRIGGER consultations_journal").find("AFTER INSERT"), std::string::npos);

    // A second run finds everything in place.
    expect_counts(sync(R"j({"tables": {"patients": {"columns": [{"Field": "actif", "Type": "int"}]}}})j"), 0, 0, 0);
}

// Members run in byte order, so uppercase "B" comes before "a" and "b". Of the two "a" members the
// later is used; the earlier, "nope", would have failed the run. The result is three tables,
// journaled B, a, b.
TEST_F(SchemaDb, MembersInByteOrderLaterDuplicateKept) {
    // Each create_sql carries a second statement that writes the table's name into journal, so
    // journal's ids record the order in which members ran.
    const auto make = [](const std::string& t) {
        return "CREATE TABLE `" + t + "` (x INT); INSERT INTO journal (quoi) VALUES ('" + t + "')";
    };
    const std::string doc = R"({"tables": {"b": {"create_sql": ")" + make("b") + R"("}, "a": {"create_sql": "nope"},)" +
                            R"( "B": {"create_sql": ")" + make("B") + R"("}, "a": {"create_sql": ")" + make("a") +
                            R"("}}})";
    expect_counts(sync(doc.c_str()), 3, 0, 0);
    EXPECT_EQ(sql("SELECT quoi FROM journal ORDER BY id"), "B\na\nb\n");
}

// A top-level array, string or null, an empty object, or tables and triggers of the wrong type all
// give a successful run with nothing done.
TEST_F(SchemaDb, DocumentsWithoutAnythingToDo) {
    for (const char* doc : {R"({})", R"([1, 2])", R"("text")", R"({"tables": [], "triggers": "x"})", "null"})
        expect_counts(sync(doc), 0, 0, 0);
}

TEST_F(SchemaDb, FirstFailureEndsTheRun) {
    // A real table whose name the column reader refuses, used by the third case.
    sql("CREATE TABLE `bad-name` (x INT)");
    // long_name is "a" plus 3000 é, 6001 bytes. The quoted form keeps "a" plus 2047 é, 4095 bytes
    // ending on a whole character, then an ellipsis.
    std::string long_name = "a", long_name_quoted = "a";
    for (int i = 0; i < 3000; ++i) long_name += "\xC3\xA9";
    for (int i = 0; i < 2047; ++i) long_name_quoted += "\xC3\xA9";
    long_name_quoted += "\u2026";
    struct Case {
        std::string doc;
        std::string error_start;
        // With an empty code, find returns 0, so the error-number check passes for any text.
        std::string code = {};  // the client's error number, somewhere in its text
    } cases[] = {
        {R"({"tables": {"zz_bad": {"create_sql": "CREATE TABLEAU zz_bad"}}, "triggers": {"t_after": {"create_sql": "CREATE TRIGGER t_after BEFORE INSERT ON journal FOR EACH ROW SET @x = 1"}}})",
         "CREATE TABLE zz_bad : Erreur mysql : ", "ERROR 1064"},
        {R"({"tables": {"patients": {"columns": [{"Field": "dup", "Type": "int"}, {"Field": "dup", "Type": "int"}]}}})",
         "ALTER TABLE patients ADD dup : Erreur mysql : ", "ERROR 1060"},
        {R"({"tables": {"bad-name": {}}})", "Lecture colonnes bad-name : Nom de table invalide : bad-name"},
        {R"({"triggers": {"t_bad": {"create_sql": "CREATE TRIGGER t_bad BEFORE INSERT ON nowhere FOR EACH ROW SET @x = 1;"}}})",
         "CREATE TRIGGER t_bad : Erreur mysql : ", "ERROR 1146"},
        // Names and fields beyond a few KiB are quoted cut, at a character's end.
        {json{{"tables", {{long_name, {{"create_sql", "CREATE TABLEAU x"}}}}}}.dump(),
         "CREATE TABLE " + long_name_quoted + " : Erreur mysql : ", "ERROR 1064"},
        {json{{"tables", {{"patients", {{"columns", {{{"Field", long_name}, {"Type", "int"}}}}}}}}}.dump(),
         "ALTER TABLE patients ADD " + long_name_quoted + " : Erreur mysql : "},
        {json{{"triggers", {{long_name, {{"create_sql", "CREATE TRIGGER x"}}}}}}.dump(),
         "CREATE TRIGGER " + long_name_quoted + " : Erreur mysql : ", "ERROR 1064"},
    };
    // The cases share one database, so what a case leaves behind, such as the first dup column,
    // stays for the cases after it. Each case must fail and name its step and object.
    for (const auto& c : cases) {
        auto r = sync(c.doc.c_str());
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << r.error();
        EXPECT_NE(r.error().find(c.code), std::string::npos) << r.error();
        // The error stays bounded even when a 6001-byte name appears in both the step and the
        // client's message.
        EXPECT_LT(r.error().size(), 2 * 4096 + 100);
    }
    // SHOW TRIGGERS LIKE matches the table name, so this lists every trigger on journal, t_after
    // included; tables run before triggers.
    EXPECT_EQ(sql("SHOW TRIGGERS LIKE 'journal'"), "");           // never reached after the failed table
    EXPECT_NE(sql("SHOW COLUMNS FROM patients LIKE 'dup'"), "");  // the first ALTER stays
}

TEST_F(SchemaDb, UnreadableSettings) {
    // connect.php is left without any settings.
    test_support::write_file(env.connect_php, "<?php // nothing here\n");
    // Settings are read even for a document with nothing to do, so this run fails; only a
    // non-empty message is required.
    auto r = sync("{}");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST_F(SchemaDb, MigrationGoesOnPastFailures) {
    const auto script = tmp / "migration.sql";
    test_support::write_file(script,
                             "INSERT INTO journal (quoi) VALUES ('avant');\n"
                             "INSERT INTO nowhere VALUES (1);\n"
                             "INSERT INTO journal (quoi) VALUES ('après');\n");
    auto r = install::apply_migration(env, script);
    // The failed INSERT into nowhere did not stop the statement after it.
    EXPECT_EQ(sql("SELECT quoi FROM journal ORDER BY id"), "avant\naprès\n");
    // With --force this client ends with success after a failed statement: nothing to report.
    EXPECT_TRUE(r) << r.error();

    // An empty script is a success.
    test_support::write_file(script, "");
    EXPECT_TRUE(install::apply_migration(env, script));

    // A missing script fails at reading, with the path and the system's message.
    auto missing = install::apply_migration(env, tmp / "none.sql");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Lecture " + (tmp / "none.sql").string() + " : No such file or directory");
}

TEST_F(SchemaDb, StatementsKeepFourByteTextInAnyLocale) {
    const std::string text = "\xC3\xA9\xF0\x9F\x98\x80";  // é😀
    // The C locale holds while the migration and both synchronisations run. The optional lets
    // in.reset() end that scope before the checks.
    std::optional<test_support::ScopedLocale> in(std::in_place, "C");
    const auto script = tmp / "migration.sql";
    test_support::write_file(script, "INSERT INTO journal (quoi) VALUES ('" + text + "');\n");
    auto migrated = install::apply_migration(env, script);
    const json doc = {
        {"tables",
         {{"patients",
           {{"columns",
             json::array({{{"Field", "surnom"}, {"Type", "varchar(20)"}, {"Null", "YES"}, {"Default", text}}})}}},
          {"notes",
           {{"create_sql", "CREATE TABLE notes (t VARCHAR(10) CHARACTER SET utf8mb4 DEFAULT '" + text +
                               "') CHARACTER SET utf8mb4"}}}}}};
    auto first = sync(doc);
    // The second run finds the column and the table already there, even with 4-byte text in their
    // definitions, and counts nothing.
    auto again = sync(doc);
    in.reset();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(sql("SELECT quoi FROM journal ORDER BY id"), text + "\n");
    expect_counts(first, 1, 1, 0);
    expect_counts(again, 0, 0, 0);
    // (information_schema shows 4-byte defaults as '?' whatever was stored: read the values.)
    EXPECT_EQ(sql("SELECT DISTINCT DEFAULT(surnom) FROM patients"), text + "\n");
    EXPECT_EQ(sql("INSERT INTO notes () VALUES (); SELECT t FROM notes"), text + "\n");
}

// A migration and a schema document come from the update server: their client commands never run,
// and the statements around them still do. A refused command is SQL text up to the next ";", so
// the statement it runs into fails with it.
TEST_F(SchemaDb, MigrationAndSchemaRunNoClientCommand) {
    // mark is the file either client command would create; it must not exist afterwards.
    const auto mark = tmp / "mark";
    const auto script = tmp / "migration.sql";
    test_support::write_file(script, "INSERT INTO journal (quoi) VALUES ('avant');\n\\! touch " + mark.string() +
                                         "\nsystem touch " + mark.string() +
                                         "\nINSERT INTO journal (quoi) VALUES ('pris avec');\n"
                                         "INSERT INTO journal (quoi) VALUES ('après');\n");
    (void)install::apply_migration(env, script);
    EXPECT_FALSE(fs::exists(mark));
    // 'pris avec' is missing: its INSERT ran into the refused system line and failed with it,
    // while 'après' still ran.
    EXPECT_EQ(sql("SELECT quoi FROM journal ORDER BY id"), "avant\naprès\n");

    json doc;
    // The column's Type carries a statement end followed by a client command on its own line.
    doc["tables"]["patients"]["columns"] = json::array(
        {{{"Field", "piege"}, {"Type", "INT;\n\\! touch " + mark.string() + "\n"}}});
    // The trigger's create_sql ends with a system line after its own ";".
    doc["triggers"]["t_piege"]["create_sql"] =
        "CREATE TRIGGER t_piege BEFORE INSERT ON journal FOR EACH ROW SET @x = 1;\nsystem touch " + mark.string() +
        "\n";
    (void)sync(doc);
    EXPECT_FALSE(fs::exists(mark));
}

// Each command of the client's help in a migration: none runs, and none cuts the script short
// (with --force the client goes on past a refused command as past any failed statement); the
// commands that dumps and scripts use still work, and LOAD DATA LOCAL never opens the user's file.
TEST_F(SchemaDb, MigrationRunsEveryClientCommandAsRefusedSql) {
    const auto traces = test_support::make_client_command_traces(tmp.path);
    const test_support::ScopedEditor editor(traces.editor);
    const auto script = tmp / "migration.sql";
    // One DbSession, built once from env, is given to apply_migration for every script below.
    const backup::DbSession session(env);
    const auto migrate = [&](const std::string& text) {
        test_support::write_file(script, text);
        return install::apply_migration(session, script);
    };
    // What the migration left in journal, which is then emptied for the next one.
    const auto rows = [&] { return sql("SELECT quoi FROM journal ORDER BY id; DELETE FROM journal;"); };
    // Empties journal of anything already there before the first check.
    rows();
    // Each refused command line is wrapped by around(). Both the row before it and the row after
    // it must reach journal, and no mark may appear.
    for (const auto& line : test_support::refused_client_commands(traces)) {
        SCOPED_TRACE(line);
        (void)migrate(test_support::around(line));
        EXPECT_EQ(rows(), "avant\naprès\n");
        EXPECT_FALSE(fs::exists(traces.mark));
    }
    // Inputs that dumps and scripts use must still succeed, with the rows around them written.
    for (const auto& input : test_support::kept_client_command_inputs(name)) {
        SCOPED_TRACE(input);
        auto r = migrate(input);
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(rows(), "avant\naprès\n");
    }

    const test_support::SecretWatch watch(traces);
    // Unless the watch is set, touched() would prove nothing.
    ASSERT_TRUE(watch.watching());
    (void)migrate(test_support::load_data_local(traces));
    EXPECT_FALSE(watch.touched()) << "the user's file was opened";
    // fuite received no row from the LOAD DATA LOCAL script.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM fuite"), "0\n");
    // Of that script's rows, only 'après' reached journal.
    EXPECT_EQ(rows(), "après\n");
}

// One client set-up for a whole synchronisation: connect.php is read once and the client asked
// for its options once; then one client run per statement.
TEST_F(SchemaDb, OneClientSetUpPerSynchronisation) {
    const fs::path bin = tmp / "bin", runs = tmp / "runs";
    // This mysql logs its arguments to runs, deletes connect.php, then runs the real client. A
    // second read of connect.php would then fail, so a successful run shows it was read once.
    test_support::write_file(bin / "mysql", "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nrm -f '" +
                                                env.connect_php.string() + "'\nexec /usr/bin/mariadb \"$@\"\n");
    fs::permissions(bin / "mysql", fs::perms::owner_all);
    // The tool search looks in bin, so every client run goes through that wrapper.
    env.tools = backup::ToolSearch{{}, bin.string()};
    json doc;
    // Five new columns of patients, plus one table and one trigger to create, make 5 + 1 + 1 = 7
    // statement runs.
    for (int i = 0; i < 5; ++i)
        doc["tables"]["patients"]["columns"].push_back({{"Field", fmt::format("c{}", i)}, {"Type", "INT"}});
    doc["tables"]["nouvelle"]["create_sql"] = "CREATE TABLE nouvelle (id INT)";
    doc["triggers"]["t_nouvelle"]["create_sql"] =
        "CREATE TRIGGER t_nouvelle BEFORE INSERT ON nouvelle FOR EACH ROW SET @x = 1";
    // nouvelle is created from create_sql, so only the columns of patients are read.
    expect_counts(sync(doc), 1, 5, 1);
    std::istringstream in(test_support::read_file(runs));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The probe, the table and trigger lists, the columns of patients, then one run per statement.
    ASSERT_EQ(lines.size(), 1u + 3u + 7u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "--no-defaults --help"), 1);
    // The option probe runs once, before anything else.
    EXPECT_EQ(lines[0], "--no-defaults --help");
}
