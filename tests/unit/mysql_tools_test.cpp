#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/client_commands.hpp"
#include "support/locale.hpp"
#include "support/test_db.hpp"
#include "legacy/backup/backup.hpp"
#include "legacy/backup/mysql_tools.hpp"
#include "legacy/backup/restore.hpp"
#include "platform/process.hpp"
#include "util/file.hpp"

using namespace orvalis;
using namespace orvalis::backup;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

void make_tool(const fs::path& p) {
    write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(MysqlTools, SearchOverFakeRoots) {
    TempDir t;
    const fs::path opt = t / "opt", local = t / "local", bin = t / "bin";
    make_tool(opt / "mysql-5.7" / "bin" / "mysqldump");
    make_tool(opt / "MySQL-8.0" / "bin" / "mysqldump");  // "MySQL" < "mysql" byte-wise
    make_tool(opt / "mysql-8.0" / "bin" / "mysqldump");
    fs::create_directories(opt / "mysql-9.1" / "bin");                // no tool: ignored
    fs::create_directories(opt / "mysql-9.2" / "bin" / "mysqldump");  // a folder, not a file
    make_tool(local / "mariadb-10.11" / "bin" / "mysqldump");
    make_tool(local / "mariadb-10.11" / "bin" / "mysql");
    make_tool(bin / "mysql");
    make_tool(bin / "mysqldump");

    ToolSearch s{{{opt, "mysql"}, {local, "mysql"}, {opt, "mariadb"}, {local, "mariadb"}}, bin.string()};
    EXPECT_EQ(find_mysql_tool(s, "mysqldump").value(), opt / "mysql-8.0" / "bin" / "mysqldump");
    // mysql is only in the mariadb folder: the mysql-prefixed roots give nothing for it.
    EXPECT_EQ(find_mysql_client(s).value(), local / "mariadb-10.11" / "bin" / "mysql");
    EXPECT_EQ(find_tool_in_root(t / "nowhere", "mysql", "mysql"), std::nullopt);

    // Versions compare as bytes: "MySQL Server 8.0" wins over "MySQL Server 10.0".
    make_tool(t / "r" / "mysql server 10.0" / "bin" / "mysql");
    make_tool(t / "r" / "mysql server 8.0" / "bin" / "mysql");
    EXPECT_EQ(find_mysql_client_in_root(t / "r", "mysql"), t / "r" / "mysql server 8.0" / "bin" / "mysql");

    // Nothing in the roots: the PATH lookup, first folder first; empty and relative entries skipped.
    ToolSearch path_only{{}, ":relative:" + (t / "empty").string() + ":" + bin.string()};
    EXPECT_EQ(find_mysql_client(path_only).value(), bin / "mysql");

    ToolSearch none{{{t / "nowhere", "mysql"}}, (t / "empty").string()};
    EXPECT_EQ(find_mysql_tool(none, "mysqldump").error(),
              "Outil mysqldump introuvable. Vérifiez que MySQL est installé sur cette machine.");
    EXPECT_EQ(find_mysql_client(none).error(), "Client mysql.exe introuvable. Vérifiez que MySQL est installé.");
}

TEST(MysqlTools, OptionFilePasswordEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "\"plain\""},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"l1\nl2\r", R"("l1\nl2\r")"},
        {"# ; = '", "\"# ; = '\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(option_file_password(in), out) << in;
}

TEST(MysqlTools, ConnectionArgsAndOptionTextInMemory) {
    DbConfig cfg{"db.local", 3307, "u", "", "n"};
    {
        auto a = client_connection_args(cfg);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->args, (std::vector<std::string>{"--host=db.local", "--port=3307", "--user=u"}));
        EXPECT_FALSE(a->option_fd);
        EXPECT_EQ(client_spec("/bin/true", *a).pass_fd, -1);
    }
    cfg.password = R"(s"e\cret)";
    auto a = client_connection_args(cfg);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->args.size(), 4u);
    EXPECT_EQ(a->args[0], "--defaults-extra-file=/dev/fd/3");
    for (const auto& arg : a->args) EXPECT_EQ(arg.find("cret"), std::string::npos);
    ASSERT_TRUE(a->option_fd);
    struct stat st {};
    ASSERT_EQ(::fstat(a->option_fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the client ignores a world-writable option file
    // No name on any disk: an anonymous memory file.
    const auto target = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(a->option_fd.get()));
    EXPECT_TRUE(target.string().starts_with("/memfd:")) << target;

    // The child reads it as /dev/fd/3 from its start, whatever number it has here, with nothing
    // else of ours open.
    auto spec = client_spec("/bin/sh", *a);
    spec.args = {"-c", "cat /dev/fd/3; cat /dev/fd/3; ls /proc/self/fd | wc -l"};
    auto r = platform::run_process(spec);
    ASSERT_TRUE(r) << r.error();
    const std::string body = "[client]\npassword=\"s\\\"e\\\\cret\"\n";
    EXPECT_EQ(r->out, body + body + "5\n");  // 0, 1, 2, 3 and the one ls opens
}

// The real client's reading of an option text as it prints it: --print-defaults writes a line of
// its own, then what the option files gave and the command line, each option followed by a blank,
// values as they were read (bytes unchanged), and a line feed.
std::string client_output(const char* client, const std::string& option_text) {
    TempDir t;
    write_file(t / "client.cnf", option_text);
    fs::permissions(t / "client.cnf", fs::perms::owner_read | fs::perms::owner_write);
    const platform::ProcessSpec spec{
        client, {"--defaults-extra-file=" + (t / "client.cnf").string(), "--print-defaults"}, {}, {}};
    auto r = platform::run_process(spec);
    if (!r || !r->status.success()) return "failed";
    return r->out.substr(r->out.find('\n') + 1);
}

// The same as the options it would run with.
std::vector<std::string> client_reading(const char* client, const std::string& option_text) {
    std::vector<std::string> options;
    std::istringstream in(client_output(client, option_text));
    for (std::string o; in >> o;) options.push_back(o);
    return options;
}

// The option line as it stood before the client's line length was taken into account.
std::string unchecked_option_text(const std::string& password) {
    return "[client]\npassword=" + option_file_password(password) + "\n";
}

// A password that the client would read as the options `pieces`, each starting one read of the
// client: the key and the first part fill one read, each piece (padded with blanks, which the
// client drops at a line's end) the next ones, and a "#" makes the closing quote a comment.
std::string password_of_pieces(const std::vector<std::string>& pieces) {
    std::string p(OPTION_LINE_LIMIT - std::string_view("password=\"").size(), 'a');
    for (const auto& piece : pieces) p += piece + std::string(OPTION_LINE_LIMIT - piece.size(), ' ');
    return p + "#";
}

TEST(MysqlTools, PasswordLineWithinOneReadOfTheClient) {
    const std::string too_long =
        "Le mot de passe de la base est trop long pour le client MySQL : 4082 octets au plus (une barre oblique "
        "inverse, un guillemet, un retour chariot ou un saut de ligne compte pour deux).";
    const struct {
        std::string password;
        bool fits;
    } cases[] = {
        {std::string(4082, 'a'), true},
        {std::string(4083, 'a'), false},
        {std::string(2041, '\\'), true},  // each written as two bytes
        {std::string(2041, '"') + "a", false},
        {std::string(2040, '\n') + "\r", true},
        {std::string(4080, 'a') + "\xC3\xA9", true},  // bytes, not characters
        {std::string(4081, 'a') + "\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        auto text = option_file_text(c.password);
        if (c.fits) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, unchecked_option_text(c.password));
            EXPECT_LE(text->size() - text->find('\n') - 1, OPTION_LINE_LIMIT) << "one read of the client";
        } else {
            EXPECT_EQ(text, fail(too_long));
        }
    }
    const std::string nul = std::string("avant") + '\0' + "--tee=/tmp/x";
    EXPECT_EQ(option_file_text(nul),
              fail("Le mot de passe de la base contient un caractère nul, que le client MySQL ne peut pas recevoir."));
    // Every value of the settings reaches the command line whole, or nothing runs.
    for (const auto& bad : {DbConfig{nul, 3306, "u", "", "n"}, DbConfig{"h", 3306, nul, "", "n"},
                            DbConfig{"h", 3306, "u", nul, "n"}, DbConfig{"h", 3306, "u", "", nul}})
        EXPECT_FALSE(client_connection_args(bad));
    EXPECT_EQ(client_connection_args(DbConfig{"h", 3306, "u", "", nul}),
              fail("La configuration de la base contient un caractère nul dans le nom de la base, que le client "
                   "MySQL ne peut pas recevoir."));
}

// What the real client makes of the option text: a password line longer than one read goes on as
// lines of their own (options, a group, an include), so such a password is refused; one within
// the limit is read back whole, as the password only.
TEST(MysqlTools, TheClientsOwnReadingOfThePasswordLine) {
    for (const char* client : {"/usr/bin/mariadb", "/usr/bin/mariadb-dump"})
        if (!fs::exists(client)) GTEST_SKIP() << client << " missing";
    TempDir t;
    write_file(t / "included.cnf", "[client]\nconnect-timeout=7\n");
    const std::vector<std::string> pieces{
        "plugin-dir=" + (t / "plugins").string(),
        "default-auth=piege",
        "tee=" + (t / "tee").string(),
        "init-command=DROP DATABASE orvalis",
        "!include " + (t / "included.cnf").string(),
        "[mysqldump]",
        "result-file=" + (t / "ecrase").string(),
    };
    const std::string hostile = password_of_pieces(pieces);
    const auto as_client = client_reading("/usr/bin/mariadb", unchecked_option_text(hostile));
    const auto as_dump = client_reading("/usr/bin/mariadb-dump", unchecked_option_text(hostile));
    const auto read_as = [](const std::vector<std::string>& options, const std::string& o) {
        return std::find(options.begin(), options.end(), o) != options.end();
    };
    for (const auto& o : {"--plugin-dir=" + (t / "plugins").string(), std::string("--default-auth=piege"),
                          "--tee=" + (t / "tee").string(), std::string("--connect-timeout=7")}) {
        EXPECT_TRUE(read_as(as_client, o)) << o;
        EXPECT_TRUE(read_as(as_dump, o)) << o;
    }
    EXPECT_TRUE(read_as(as_dump, "--result-file=" + (t / "ecrase").string()));
    EXPECT_FALSE(read_as(as_client, "--result-file=" + (t / "ecrase").string()));  // [mysqldump] only

    // Each piece alone is refused too, before any option text is made.
    EXPECT_FALSE(option_file_text(hostile));
    for (const auto& piece : pieces) EXPECT_FALSE(option_file_text(password_of_pieces({piece}))) << piece;

    // At the limit, the same kind of tail is the password's end, read whole.
    const std::string tail = "\"#;=\\plugin-dir=" + (t / "plugins").string();
    const std::string at_limit = std::string(4082 - (option_file_password(tail).size() - 2), 'a') + tail;
    auto text = option_file_text(at_limit);
    ASSERT_TRUE(text) << text.error();
    auto expected = client_reading("/usr/bin/mariadb", "[client]\n");
    expected.push_back("--password=" + at_limit);
    EXPECT_EQ(client_reading("/usr/bin/mariadb", *text), expected);

    // A line feed and a carriage return, written as \n and \r, read back as those bytes.
    for (const std::string password : {"avant\napres", "avant\rapres", "fin\r\n"}) {
        SCOPED_TRACE(password);
        auto line = option_file_text(password);
        ASSERT_TRUE(line) << line.error();
        for (const char* client : {"/usr/bin/mariadb", "/usr/bin/mariadb-dump"}) {
            // What it reads without the option text, then the password.
            std::string expected_output = client_output(client, "[client]\n");
            ASSERT_TRUE(expected_output.ends_with(" \n")) << expected_output;
            expected_output.pop_back();
            expected_output += "--password=";
            expected_output += password;
            expected_output += " \n";
            EXPECT_EQ(client_output(client, *line), expected_output) << client;
        }
    }
}

// A client that ends well without reading what it was fed (a quit in it, say) did not run it.
TEST(MysqlTools, ClientThatEndsWellBeforeTheEndOfItsInput) {
    TempDir t;
    make_tool(t / "bin" / "mysql");  // ends at once with success
    const DbEnv env{t / "connect.php", ToolSearch{{}, (t / "bin").string()}};
    const DbConfig cfg{"db.local", 3307, "u", "", "n"};
    auto fed = run_mysql(env, cfg, {"--force"}, std::string_view("INSERT INTO t VALUES (1);\n"));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error(), "Écriture stdin mysql : mysql s'est arrêté sans lire toute son entrée");
    EXPECT_TRUE(run_mysql(env, cfg, {"-e", "SELECT 1"}));
}

// A client that writes an error for each of many statements: the error text quotes a few KiB
// of what it wrote, cut with "…", and only the first part of it is kept.
TEST(MysqlTools, ALongErrorOutputIsQuotedCut) {
    TempDir t;
    const std::string line = "ERROR 1146 (42S02) at line 2: Table 'x.nowhere' doesn't exist";
    const auto client_ending = [&](int code) {
        write_file(t / "bin" / "mysql", "#!/bin/sh\ncat >/dev/null\nyes \"" + line + "\" | head -n 100000 >&2\nexit " +
                                            std::to_string(code) + "\n");
        fs::permissions(t / "bin" / "mysql", fs::perms::owner_all);
    };
    const DbEnv env{t / "connect.php", ToolSearch{{}, (t / "bin").string()}};
    const DbConfig cfg{"db.local", 3307, "u", "", "n"};
    const std::string_view script("INSERT INTO nowhere VALUES (1);\n");

    client_ending(1);
    auto failed = run_mysql(env, cfg, {"--force"}, script);
    ASSERT_FALSE(failed);
    const std::string head = "Erreur mysql : " + line + " " + line;
    EXPECT_EQ(failed.error().substr(0, head.size()), head);
    EXPECT_TRUE(failed.error().ends_with("\u2026")) << failed.error().substr(failed.error().size() - 100);
    EXPECT_EQ(failed.error().size(), std::string_view("Erreur mysql : ").size() + 4096 + 3);

    client_ending(0);
    auto done = run_mysql(env, cfg, {"--force"}, script);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->err.starts_with(line + "\n" + line + "\n"));
    EXPECT_LE(done->err.size(), std::size_t{64} << 10);
}

// The real client against the private MariaDB.
using MysqlRun = test_support::MariaDbTest;

TEST_F(MysqlRun, PasswordsWithQuotesAndBackslashesReachTheServer) {
    const auto env = test_support::test_env(tmp / "connect.php");
    for (const auto& [user, password] :
         {std::pair{db.user, db.password}, std::pair{db.quote_user, db.quote_password}}) {
        SCOPED_TRACE(user);
        DbConfig cfg{db.host, db.port, user, password, db.database};
        auto r = run_mysql(env, cfg, {"-BNs", "-e", "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, user + "\n");
        EXPECT_EQ(test_support::count_entries(tmp.path), 0u) << "option file written";
    }
}

// A password that fills the client's read to its last byte logs in; one byte more, and no client
// runs at all (not even for its help), whatever the operation.
TEST_F(MysqlRun, LongestPasswordLogsInAndALongerOneRunsNoClient) {
    const std::string tail = R"(Mot "de" passe\ #2\;=)";
    const std::string longest = std::string(4082 - (option_file_password(tail).size() - 2), 'x') + tail;
    ASSERT_TRUE(option_file_text(longest));
    const std::string user = "orvalis_long";
    std::string quoted;
    for (const char c : longest) quoted += c == '\\' || c == '\'' ? std::string{'\\', c} : std::string{c};
    db.root_sql("CREATE OR REPLACE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + quoted + "';\nGRANT SELECT ON " +
                db.database + ".* TO '" + user + "'@'127.0.0.1';");
    struct DropUser {
        const test_support::TestDb& db;
        std::string user;
        ~DropUser() {
            try {
                db.root_sql("DROP USER IF EXISTS '" + user + "'@'127.0.0.1';");
            } catch (const std::exception&) {
            }
        }
    } drop{db, user};

    const fs::path bin = tmp / "bin", runs = tmp / "runs";
    write_file(bin / "mysql", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec /usr/bin/mariadb \"$@\"\n");
    fs::permissions(bin / "mysql", fs::perms::owner_all);
    const DbEnv env{tmp / "connect.php", ToolSearch{{}, bin.string()}};
    auto r = run_mysql(env, DbConfig{"127.0.0.1", db.port, user, longest, db.database},
                       {"-BNs", "-e", "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, user + "\n");
    fs::remove(runs);

    const std::string text =
        "Le mot de passe de la base est trop long pour le client MySQL : 4082 octets au plus (une barre oblique "
        "inverse, un guillemet, un retour chariot ou un saut de ligne compte pour deux).";
    const DbConfig longer{"127.0.0.1", db.port, user, longest + "x", db.database};
    EXPECT_EQ(run_mysql(env, longer, {"-e", "SELECT 1"}), fail("Lancement mysql.exe : " + text));
    EXPECT_EQ(read_code_app(DbSession(env, longer)), fail("Impossible de lancer mysql.exe : " + text));
    const DbConfig pieces{"127.0.0.1", db.port, user, password_of_pieces({"plugin-dir=" + tmp.path.string()}),
                          db.database};
    EXPECT_EQ(run_mysql(env, pieces, {"-e", "SELECT 1"}), fail("Lancement mysql.exe : " + text));
    EXPECT_FALSE(fs::exists(runs)) << "a client ran";
}

// Both fixture passwords (quotes, "#", ";", "=", a blank and backslashes, a final one included)
// reach mysqldump and mysql through the option text: a backup made with each restores.
TEST_F(MysqlRun, FixturePasswordsBackUpAndRestore) {
    const std::string name = copy_database("pw_" + std::to_string(::getpid()));
    for (const auto& [user, password] :
         {std::pair{db.user, db.password}, std::pair{db.quote_user, db.quote_password}}) {
        SCOPED_TRACE(user);
        const DbSession session(test_support::test_env(tmp / "connect.php"),
                                DbConfig{db.host, db.port, user, password, name});
        auto made = backup_database(session, tmp / "backups", db.code_app, BackupKind::by_hand);
        ASSERT_TRUE(made) << made.error();
        db.root_sql("DELETE FROM consultations;", name);
        auto restored = restore_database(session, made->fichier, tmp / "backups", std::nullopt, db.code_app);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(db.root_sql("SELECT COUNT(*) FROM consultations;", name), "3\n");
    }
}

// connect.php's database reaches both tools as the database, whatever it looks like: after "--",
// never read as an option (a tee file, local files read, a statement of its own).
TEST_F(MysqlRun, DatabaseNamesThatLookLikeOptions) {
    const auto traces = test_support::make_client_command_traces(tmp / "traces");
    const std::string names[] = {
        "--tee=" + (tmp / "tee").string(),
        "--local-infile=1",
        "-eDROP TABLE patients",
        " x",
        "--skip-binary-mode",
        "--",
        "-",
    };
    const auto env = test_support::test_env(tmp / "connect.php");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        drop_at_end(name);
        db.root_sql(
            fmt::format("CREATE DATABASE `{0}`;\nUSE `{0}`;\nCREATE TABLE cabinet (code_app VARCHAR(64));\n"
                        "INSERT INTO cabinet VALUES ('{1}');\nCREATE TABLE patients (id INT);\n"
                        "INSERT INTO patients VALUES (1), (2), (3);",
                        name, db.code_app));
        write_file(tmp / "connect.php", test_support::connect_php_text(db, name));
        EXPECT_EQ(read_code_app(env), db.code_app);
        DbConfig cfg = db.config();
        cfg.database = name;
        auto r = run_mysql(env, cfg, {"-BN"}, std::string_view("SELECT DATABASE(), COUNT(*) FROM patients;\n"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, name + "\t3\n");
        test_support::SecretWatch watch(traces);
        ASSERT_TRUE(watch.watching());
        EXPECT_FALSE(run_mysql(env, cfg, {"-BN"}, test_support::load_data_local(traces)));
        EXPECT_FALSE(watch.touched()) << "a local file read";
        EXPECT_FALSE(fs::exists(tmp / "tee"));
    }
}

TEST_F(MysqlRun, InputFailuresAndCodeApp) {
    const auto env = test_support::test_env(tmp / "connect.php");
    const DbConfig cfg = db.config();

    auto in = run_mysql(env, cfg, {"-BN"}, std::string_view("SELECT COUNT(*) FROM patients;\n"));
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->out, "3\n");

    auto bad = run_mysql(env, cfg, {"-e", "SELECT * FROM nulle_part"});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Erreur mysql : ")) << bad.error();
    EXPECT_NE(bad.error().find("ERROR 1146 (42S02)"), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().find('\n'), std::string::npos);

    DbConfig wrong = cfg;
    wrong.password = "faux";
    auto denied = run_mysql(env, wrong, {"-e", "SELECT 1"});
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().starts_with("Erreur mysql : ERROR 1045")) << denied.error();
    EXPECT_EQ(test_support::count_entries(tmp.path), 0u);

    auto no_file = read_code_app(env);
    ASSERT_FALSE(no_file);
    EXPECT_TRUE(no_file.error().starts_with("Impossible de lire la configuration de la base : "));

    test_support::write_file(tmp / "connect.php", test_support::connect_php_text(db, db.database));
    EXPECT_EQ(read_code_app(env).value(), db.code_app);

    const std::string empty = db.new_database("code_vide_" + std::to_string(::getpid()));
    db.root_sql("UPDATE cabinet SET code_app = NULL;", empty);
    test_support::write_file(tmp / "connect.php", test_support::connect_php_text(db, empty));
    auto none = read_code_app(env);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "Le code_app du cabinet est vide. Vérifiez que l'installation Orvalis a bien été finalisée.");
    db.root_sql("DROP DATABASE " + empty + ";");

    const auto no_tool = DbEnv{tmp / "connect.php", ToolSearch{{}, (tmp / "nothing").string()}};
    EXPECT_EQ(read_code_app(no_tool).error(), "Client mysql.exe introuvable. Vérifiez que MySQL est installé.");
    EXPECT_EQ(test_support::count_entries(tmp.path), 1u);  // connect.php only
}

TEST_F(MysqlRun, CodeAppIsTheColumnsTextInAnyLocale) {
    const std::string code = "Cab\xC3\xA9-\xF0\x9F\x98\x80";  // Cabé-😀
    const std::string name = db.new_database("code_utf8_" + std::to_string(::getpid()));
    db.root_sql("UPDATE cabinet SET code_app = '" + code + "';", name);
    test_support::write_file(tmp / "connect.php", test_support::connect_php_text(db, name));
    const auto env = test_support::test_env(tmp / "connect.php");
    for (const char* locale : {"C", "C.UTF-8", "POSIX"}) {
        SCOPED_TRACE(locale);
        test_support::ScopedLocale in(locale);
        auto r = read_code_app(env);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, code);
    }
    db.root_sql("DROP DATABASE " + name + ";");
}

// Fed SQL never runs the client's own commands: \!, system, tee and source are refused, while
// DELIMITER, the dump's sandbox header and ordinary statements keep working.
TEST_F(MysqlRun, FedSqlRunsNoClientCommand) {
    const auto env = test_support::test_env(tmp / "connect.php");
    const DbConfig cfg = db.config();
    EXPECT_EQ(sql_only_options("/usr/bin/mariadb"),
              (std::vector<std::string>{"--local-infile=0", "--binary-mode", "--sandbox"}));
    EXPECT_EQ(sql_only_options(tmp / "no-such-client"),
              (std::vector<std::string>{"--local-infile=0", "--binary-mode"}));

    const fs::path mark = tmp / "mark";
    const std::string hostile[] = {
        "\\! touch " + mark.string() + "\n",
        "system touch " + mark.string() + "\n",
        "tee " + mark.string() + "\nSELECT 1;\n",
        "\\. " + mark.string() + "\n",
    };
    for (const auto& sql : hostile) {
        SCOPED_TRACE(sql);
        (void)run_mysql(env, cfg, {"--force", "-BN"}, std::string_view(sql));
        EXPECT_FALSE(fs::exists(mark));
    }
    test_support::write_file(tmp / "src.sql", "SELECT 'sourced';\n");
    auto sourced = run_mysql(env, cfg, {"--force", "-BN"}, "source " + (tmp / "src.sql").string() + "\n");
    if (sourced) {
        EXPECT_EQ(sourced->out.find("sourced"), std::string::npos);
    }
    auto e = run_mysql(env, cfg, {"-BNs", "-e", "system touch " + mark.string()});
    EXPECT_FALSE(e);
    EXPECT_FALSE(fs::exists(mark));

    const std::string good =
        "/*M!999999\\- enable the sandbox mode */ \n"
        "DROP PROCEDURE IF EXISTS orvalis_sandbox_p;\n"
        "DELIMITER ;;\n"
        "CREATE PROCEDURE orvalis_sandbox_p() BEGIN SELECT 41 + 1; END ;;\n"
        "DELIMITER ;\n"
        "CALL orvalis_sandbox_p();\n"
        "DROP PROCEDURE orvalis_sandbox_p;\n";
    auto ok = run_mysql(env, cfg, {"-BN"}, std::string_view(good));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->out, "42\n");
}

// One set-up serves every run of an operation: connect.php read once, the client found and asked
// for its options once, the option text good for each run; the next operation reads afresh.
TEST_F(MysqlRun, OneSetUpServesEveryRunOfAnOperation) {
    const fs::path bin = tmp / "bin", runs = tmp / "runs", php = tmp / "connect.php";
    write_file(php, test_support::connect_php_text(db, db.database));
    // Notes each run; connect.php goes at the first one, so that a later read of it would fail.
    write_file(bin / "mysql", "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nrm -f '" + php.string() +
                                  "'\nexec /usr/bin/mariadb \"$@\"\n");
    fs::permissions(bin / "mysql", fs::perms::owner_all);
    const DbEnv env{php, ToolSearch{{}, bin.string()}};

    const DbSession session(env);
    EXPECT_EQ(read_code_app(session).value(), db.code_app);
    for (int i = 0; i < 3; ++i) {
        auto r = run_mysql(session, {"-BN"}, std::string_view("SELECT 40 + 2;\n"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, "42\n");
    }
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_file(runs));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "--no-defaults --help");
    const std::string leading = fmt::format(
        "--defaults-extra-file=/dev/fd/3 --host={} --port={} --user={} --local-infile=0 --binary-mode --sandbox ",
        db.host, db.port, db.user);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(leading)) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" -- " + db.database)) << lines[i];
    }
    EXPECT_FALSE(fs::exists(php));

    EXPECT_TRUE(read_code_app(env).error().starts_with("Impossible de lire la configuration de la base : "));
}
