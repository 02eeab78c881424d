/*
 * Checks the reader that pulls the database host, port, user, password and name out of a PHP
 * settings file. Each case feeds PHP text to parse_db_config and compares the fields or the error
 * text. Values come from define calls or variable assignments. Host and port fall back to
 * localhost and 3306, a missing user or database name is an error, and a profile value can pick
 * one if/else branch. find_php_value is tested alone for key matching, and read_db_config for
 * failures on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>

#include "support/temp_dir.hpp"
#include "legacy/backup/db_config.hpp"

using namespace orvalis::backup;

namespace {

// When user is null none of the other expected fields are compared, and when only database is null
// just the user error matters.
struct PhpCase {
    const char* name;
    const char* php;
    const char* host;
    std::uint16_t port;
    const char* user;  // null: the user text is expected
    const char* password;
    const char* database;  // null with a user: the database text is expected
};

// With a profile value equal to PLAV in any case and unpadded, the reader searches the block of an
// if that names PLAV in upper case, falling back to the whole file when no such if exists. Without
// that profile the first else block is searched, and a leading blank disqualifies the value. A
// define also wins over an assignment wherever each stands, and define keys match in any case
// while variable names match as written.
const PhpCase kPhpCases[] = {
    {"plain defines",
     R"(<?php define('DBHOST','db1'); define("DBPORT","3307"); define('DBUSER','u'); define('DBPASSWD','p'); define('DBNAME','n');)",
     "db1", 3307, "u", "p", "n"},
    {"defaults", R"(<?php define('DBUSER','u'); define('DBNAME','n');)", "localhost", 3306, "u", "", "n"},
    {"plav profile picks the if block",
     R"(<?php define('SERVEUR','plav');
if (SERVEUR == "PLAV") { define('DBUSER','plav_u'); define('DBNAME','plav_n'); } else { define('DBUSER','loc_u'); define('DBNAME','loc_n'); })",
     "localhost", 3306, "plav_u", "", "plav_n"},
    {"plav profile, if word in lower case: whole file",
     R"(<?php define('SERVEUR','PLAV');
if (SERVEUR == 'plav') { define('DBUSER','a'); define('DBNAME','b'); } else { define('DBUSER','c'); define('DBNAME','d'); })",
     "localhost", 3306, "a", "", "b"},
    {"no profile: first else block",
     R"(<?php if (X) { define('DBUSER','a'); define('DBNAME','b'); } else { define('DBUSER','c'); define('DBNAME','d'); })",
     "localhost", 3306, "c", "", "d"},
    {"profile as a variable", R"(<?php $SERVEUR = "PLAV";
if(SERVEUR=='PLAV'){$DBUSER='p';$DBNAME='q';}else{$DBUSER='r';$DBNAME='s';})",
     "localhost", 3306, "p", "", "q"},
    {"blank before PLAV does not qualify", R"(<?php define('SERVEUR',' PLAV');
if (SERVEUR == 'PLAV') { define('DBUSER','a'); define('DBNAME','b'); } else { define('DBUSER','c'); define('DBNAME','d'); })",
     "localhost", 3306, "c", "", "d"},
    {"commented define before the live one wins", R"(<?php // define('DBUSER','old');
define('DBUSER','new'); define('DBNAME','n');)",
     "localhost", 3306, "old", "", "n"},
    {"define beats variable wherever it stands",
     R"(<?php $DBUSER = 'var'; define('DBUSER','def'); define('DBNAME','n');)", "localhost", 3306, "def", "", "n"},
    {"define is case-insensitive", R"(<?php DEFINE ( 'db_host' , 'h2' ) ; define('dbuser','u'); define('DBNAME','n');)",
     "h2", 3306, "u", "", "n"},
    {"variable is case-sensitive", R"(<?php $db_host = 'h3'; $Dbuser = 'x'; $user = 'u'; $dbname = 'n';)", "localhost",
     3306, "u", "", "n"},
    {"password with an apostrophe is not found",
     R"(<?php define('DBUSER','u'); define('DBPASSWD',"it's"); define('DBNAME','n');)", "localhost", 3306, "u", "",
     "n"},
    {"mixed quotes, value over two lines", "<?php define(\"DBUSER', 'u\nv\"); define('DBNAME','n');", "localhost", 3306,
     "u\nv", "", "n"},
    {"empty user is no error", R"(<?php define('DBUSER',''); define('DBNAME','n');)", "localhost", 3306, "", "", "n"},
    {"metacharacters in the value",
     R"(<?php define('DBUSER','a.b*c'); define('DBPASSWD','p\w$d; &#=x\9'); define('DBNAME','n');)", "localhost", 3306,
     "a.b*c", R"(p\w$d; &#=x\9)", "n"},
    {"missing user and database: the user text", R"(<?php define('DBHOST','h');)", nullptr, 0, nullptr, nullptr,
     nullptr},
    {"missing database", R"(<?php define('DBUSER','u');)", nullptr, 0, "u", nullptr, nullptr},
};

}  // namespace

// A null user selects the user-missing error, checked first, so a row lacking both fields reports
// only that one; a null database with a user selects the database-missing error.
TEST(DbConfig, ConnectPhpCases) {
    for (const auto& c : kPhpCases) {
        SCOPED_TRACE(c.name);
        auto r = parse_db_config(c.php);
        if (!c.user) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Utilisateur introuvable dans la configuration.");
            continue;
        }
        if (!c.database) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Nom de la base introuvable dans la configuration.");
            continue;
        }
        // The error is printed so a row expected to parse shows which lookup failed.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->user, c.user);
        EXPECT_EQ(r->password, c.password);
        EXPECT_EQ(r->database, c.database);
    }
}

// Only a plain decimal from 0 to 65535, optionally led by a plus sign, becomes the port. A leading
// blank, a minus, trailing letters, an empty value, a lone plus or 65536 all give 3306 while the
// parse still succeeds, and zero is kept as given.
TEST(DbConfig, PortValues) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"3307", 3307},  {"+3307", 3307}, {" 3307", 3306}, {"-1", 3306},     {"65536", 3306},
        {"3306a", 3306}, {"", 3306},      {"0", 0},        {"65535", 65535}, {"+", 3306},
    };
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        const std::string php = std::string("<?php define('DBPORT','") + text +
                                "'); define('DBUSER','u'); define('DBNAME','n');";
        auto r = parse_db_config(php);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->port, port);
    }
}

// Keys are literal text, so the dot in A.B matches no other character. The key listed first wins
// even when another key appears earlier in the text, and a variable named by the literal key also
// counts.
TEST(DbConfig, KeysAreLiteralsAndOrderWins) {
    const std::array<std::string_view, 2> keys{"A.B", "C"};
    EXPECT_EQ(find_php_value("define('AxB','1'); define('C','2');", keys), "2");
    EXPECT_EQ(find_php_value("define('C','2'); define('A.B','1');", keys), "1");
    EXPECT_EQ(find_php_value("$A.B = '3';", keys), "3");
    // No key present gives an empty result rather than an error.
    EXPECT_FALSE(find_php_value("define('D','1');", keys));
}

// A missing file and bytes that are not valid UTF-8 fail with the same prefix, while valid UTF-8
// such as an accented user is read through.
TEST(DbConfig, FileReadFailures) {
    test_support::TempDir dir;
    auto missing = read_db_config(dir / "connect.php");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Impossible de lire la configuration de la base : ")) << missing.error();

    // A lone 0xff byte is never valid UTF-8.
    test_support::write_file(dir / "bad.php", "<?php define('DBUSER','\xff'); define('DBNAME','n');");
    auto bad = read_db_config(dir / "bad.php");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Impossible de lire la configuration de la base : "));

    test_support::write_file(dir / "ok.php", "<?php define('DBUSER','é'); define('DBNAME','n');");
    auto ok = read_db_config(dir / "ok.php");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->user, "é");

    // A FIFO in its place is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo.php").c_str(), 0600), 0);
    // The FIFO fails with the full reason naming non-regular files.
    EXPECT_EQ(read_db_config(dir / "fifo.php").error(),
              "Impossible de lire la configuration de la base : ce n'est pas un fichier ordinaire (tube, "
              "périphérique ou socket)");
}
