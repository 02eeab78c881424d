/*
 * Gives the backup tests a folder that removes itself, small file helpers, and TestDb, which reads
 * the database's coordinates from the ORVALIS_TEST_DB_* variables. TestDb::from_env returns
 * nothing when the port variable is unset, and that is how a test learns the database is absent.
 * Once the port is set, the other variables are read without a check, so each of them must be set
 * too. new_database builds on root_sql to clone the seeded database, and connect_php_text and
 * test_env then point the code under test at such a copy through a generated connect.php.
 */
#pragma once
// Shared pieces of the backup tests: private folders, file times, and the private MariaDB that
// scripts/services/mariadb starts (tests that need it are skipped when it is not running).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "legacy/backup/mysql_tools.hpp"
#include "platform/process.hpp"

namespace backup_test {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template lives in a mutable string
        // whose buffer is handed over and then becomes the path.
        std::string tmpl = (fs::temp_directory_path() / "orvalis-bk-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing, and a folder that is already
        // gone is ignored.
        fs::remove_all(path, ec);
    }
    fs::path operator/(const fs::path& p) const { return path / p; }
};

inline void write_file(const fs::path& p, std::string_view bytes) {
    // Parents are made first, so a nested path such as "a/b/c.txt" can be written in one call.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets a file's last-write time to now minus `age`.
inline void set_age(const fs::path& p, std::chrono::seconds age) {
    // The time comes from file_time_type's own clock, so the subtraction stays in that clock; an
    // age of 3600 seconds leaves a file last written an hour ago.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

inline size_t count_entries(const fs::path& dir) {
    size_t n = 0;
    // Counts only the direct entries of dir, not those in subfolders; "." and ".." are not listed
    // by directory_iterator.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

struct TestDb {
    std::string host, socket, database, user, password, quote_user, quote_password, code_app;
    std::uint16_t port = 0;

    static std::optional<TestDb> from_env() {
        const auto get = [](const char* k) -> std::optional<std::string> {
            const char* v = std::getenv(k);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        auto port = get("ORVALIS_TEST_DB_PORT");
        // Only the port variable decides whether the database is running.
        if (!port) return std::nullopt;
        TestDb d;
        d.host = *get("ORVALIS_TEST_DB_HOST");
        // std::stoi throws if the value does not start with a number.
        d.port = static_cast<std::uint16_t>(std::stoi(*port));
        d.socket = *get("ORVALIS_TEST_DB_SOCKET");
        d.database = *get("ORVALIS_TEST_DB_NAME");
        d.user = *get("ORVALIS_TEST_DB_USER");
        d.password = *get("ORVALIS_TEST_DB_PASSWORD");
        d.quote_user = *get("ORVALIS_TEST_DB_QUOTE_USER");
        d.quote_password = *get("ORVALIS_TEST_DB_QUOTE_PASSWORD");
        d.code_app = *get("ORVALIS_TEST_DB_CODE_APP");
        return d;
    }

    orvalis::backup::DbConfig config() const {
        // The braces fill DbConfig in the order host, port, user, password, database.
        return {host, port, user, password, database};
    }

    // SQL as root through the socket; the standard output.
    std::string root_sql(const std::string& sql, const std::string& db = {}) const {
        // --no-defaults keeps option files out, so only these arguments count; -B and -N give
        // tab-separated rows without a header line, so the returned output holds bare values.
        orvalis::platform::ProcessSpec spec{"/usr/bin/mariadb",
                                            {"--no-defaults", "--socket=" + socket, "-uroot", "-B", "-N",
                                             "--default-character-set=utf8mb4"},
                                            {},
                                            {}};
        // A trailing positional argument makes that database the default one for unqualified table
        // names.
        if (!db.empty()) spec.args.push_back(db);
        auto r = orvalis::platform::run_process(spec, sql);
        // An empty result carries the launch error, and a failed exit carries the program's error
        // output.
        if (!r || !r->status.success())
            throw std::runtime_error("SQL failed: " + (r ? r->err : r.error()));
        return r->out;
    }

    // A copy of the seeded database under a new name.
    std::string new_database(const std::string& name) const {
        // The drop comes first so that a rerun with the same name starts from an empty database.
        root_sql("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4;");
        // --routines and --triggers make the copy carry stored routines and triggers as well as
        // tables.
        orvalis::platform::ProcessSpec dump{"/usr/bin/mariadb-dump",
                                            {"--no-defaults", "--socket=" + socket, "-uroot", "--routines",
                                             "--triggers", database},
                                            {},
                                            {}};
        auto d = orvalis::platform::run_process(dump);
        if (!d || !d->status.success()) throw std::runtime_error("dump failed");
        // The dump is replayed with the new name as the default database, so its tables land
        // there.
        root_sql(d->out, name);
        return name;
    }
};

// A connect.php with the define form.
inline std::string connect_php_text(const TestDb& db, const std::string& database) {
    return "<?php\ndefine('DBHOST', '" + db.host + "');\ndefine('DBPORT', '" + std::to_string(db.port) +
           "');\ndefine('DBUSER', '" + db.user + "');\ndefine('DBPASSWD', '" + db.password +
           "');\ndefine('DBNAME', '" + database + "');\n";
}

// A DbEnv whose tools come from PATH only and whose option files go to `temp`.
inline orvalis::backup::DbEnv test_env(const fs::path& connect_php, const fs::path& temp) {
    return {connect_php, temp, orvalis::backup::ToolSearch{{}, std::nullopt}};
}

}  // namespace backup_test
