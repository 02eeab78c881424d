#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_db.hpp"
#include "legacy/backup/mysql_tools.hpp"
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
    fs::create_directories(opt / "mysql-9.1" / "bin");   // no tool: ignored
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

TEST(MysqlTools, ConnectionArgsAndPrivateOptionFile) {
    TempDir t;
    DbConfig cfg{"db.local", 3307, "u", "", "n"};
    {
        auto a = client_connection_args(cfg, t.path);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->args, (std::vector<std::string>{"--host=db.local", "--port=3307", "--user=u"}));
        EXPECT_TRUE(a->option_file.path().empty());
    }
    cfg.password = R"(s"e\cret)";
    fs::path file;
    {
        auto a = client_connection_args(cfg, t.path);
        ASSERT_TRUE(a);
        file = a->option_file.path();
        ASSERT_EQ(a->args.size(), 4u);
        EXPECT_EQ(a->args[0], "--defaults-extra-file=" + file.string());
        for (const auto& arg : a->args) EXPECT_EQ(arg.find("cret"), std::string::npos);
        EXPECT_EQ(file.parent_path(), t.path);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(file::read_all(file).value(), "[client]\npassword=\"s\\\"e\\\\cret\"\n");
        auto b = client_connection_args(cfg, t.path);
        ASSERT_TRUE(b);
        EXPECT_NE(b->option_file.path(), file);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(test_support::count_entries(t.path), 0u);

    auto bad = client_connection_args(cfg, t / "missing");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "No such file or directory");
}

// The real client against the private MariaDB.
using MysqlRun = test_support::MariaDbTest;

TEST_F(MysqlRun, PasswordsWithQuotesAndBackslashesReachTheServer) {
    const auto env = test_support::test_env(tmp / "connect.php", tmp.path);
    for (const auto& [user, password] : {std::pair{db.user, db.password}, std::pair{db.quote_user, db.quote_password}}) {
        SCOPED_TRACE(user);
        DbConfig cfg{db.host, db.port, user, password, db.database};
        auto r = run_mysql(env, cfg, {"-BNs", "-e", "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, user + "\n");
        EXPECT_EQ(test_support::count_entries(tmp.path), 0u) << "option file left behind";
    }
}

TEST_F(MysqlRun, InputFailuresAndCodeApp) {
    const auto env = test_support::test_env(tmp / "connect.php", tmp.path);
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

    const auto no_tool = DbEnv{tmp / "connect.php", tmp.path, ToolSearch{{}, (tmp / "nothing").string()}};
    EXPECT_EQ(read_code_app(no_tool).error(), "Client mysql.exe introuvable. Vérifiez que MySQL est installé.");
    EXPECT_EQ(test_support::count_entries(tmp.path), 1u);  // connect.php only
}
