#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/locale.hpp"
#include "support/test_db.hpp"
#include "legacy/backup/mysql_tools.hpp"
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
        "--defaults-extra-file=/dev/fd/3 --host={} --port={} --user={} --local-infile=0 --binary-mode --sandbox {} ",
        db.host, db.port, db.user, db.database);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(leading)) << lines[i];
    EXPECT_FALSE(fs::exists(php));

    EXPECT_TRUE(read_code_app(env).error().starts_with("Impossible de lire la configuration de la base : "));
}
