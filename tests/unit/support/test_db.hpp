#pragma once
// The private MariaDB that scripts/services/mariadb starts, and a fixture for the tests that use
// it (skipped when it is not running).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "legacy/backup/mysql_tools.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct TestDb {
    std::string host, socket, database, user, password, quote_user, quote_password, code_app;
    std::uint16_t port = 0;

    // Its settings, from the ORVALIS_TEST_DB_* lines the service leaves; none while it is not
    // running (no port).
    static std::optional<TestDb> from_env() {
        const char* port = std::getenv("ORVALIS_TEST_DB_PORT");
        if (!port) return std::nullopt;
        const auto get = [](const char* k) -> std::string {
            const char* v = std::getenv(k);
            if (!v) throw std::runtime_error(std::string(k) + " is missing beside ORVALIS_TEST_DB_PORT");
            return v;
        };
        TestDb d;
        d.host = get("ORVALIS_TEST_DB_HOST");
        d.port = static_cast<std::uint16_t>(std::stoi(port));
        d.socket = get("ORVALIS_TEST_DB_SOCKET");
        d.database = get("ORVALIS_TEST_DB_NAME");
        d.user = get("ORVALIS_TEST_DB_USER");
        d.password = get("ORVALIS_TEST_DB_PASSWORD");
        d.quote_user = get("ORVALIS_TEST_DB_QUOTE_USER");
        d.quote_password = get("ORVALIS_TEST_DB_QUOTE_PASSWORD");
        d.code_app = get("ORVALIS_TEST_DB_CODE_APP");
        return d;
    }

    orvalis::backup::DbConfig config() const { return {host, port, user, password, database}; }

    // SQL as root through the socket; the standard output.
    std::string root_sql(const std::string& sql, const std::string& db = {}) const {
        orvalis::platform::ProcessSpec spec{
            "/usr/bin/mariadb",
            {"--no-defaults", "--socket=" + socket, "-uroot", "-B", "-N", "--default-character-set=utf8mb4"},
            {},
            {}};
        if (!db.empty()) spec.args.insert(spec.args.end(), {"--", db});  // a name, never an option
        auto r = orvalis::platform::run_process(spec, sql);
        if (!r || !r->status.success()) throw std::runtime_error("SQL failed: " + (r ? r->err : r.error()));
        return r->out;
    }

    // A copy of the seeded database under a new name.
    std::string new_database(const std::string& name) const {
        root_sql("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4;");
        orvalis::platform::ProcessSpec dump{
            "/usr/bin/mariadb-dump",
            {"--no-defaults", "--socket=" + socket, "-uroot", "--routines", "--triggers", database},
            {},
            {}};
        auto d = orvalis::platform::run_process(dump);
        if (!d || !d->status.success()) throw std::runtime_error("dump failed");
        root_sql(d->out, name);
        return name;
    }
};

// A connect.php with the define form.
inline std::string connect_php_text(const TestDb& db, const std::string& database) {
    return "<?php\ndefine('DBHOST', '" + db.host + "');\ndefine('DBPORT', '" + std::to_string(db.port) +
           "');\ndefine('DBUSER', '" + db.user + "');\ndefine('DBPASSWD', '" + db.password + "');\ndefine('DBNAME', '" +
           database + "');\n";
}

// A DbEnv whose tools come from PATH only.
inline orvalis::backup::DbEnv test_env(const fs::path& connect_php) {
    return {connect_php, orvalis::backup::ToolSearch{{}, std::nullopt}};
}

// Skips without the private MariaDB; databases handed to drop_at_end() go when the test ends.
class MariaDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = TestDb::from_env();
        if (!d) GTEST_SKIP() << "the private MariaDB is not running (scripts/services/mariadb)";
        db = *d;
    }
    void TearDown() override {
        for (const auto& name : to_drop) db.root_sql("DROP DATABASE IF EXISTS `" + name + "`;");
    }
    // A copy of the seeded database under `name`, dropped at the end.
    std::string copy_database(const std::string& name) {
        drop_at_end(name);
        return db.new_database(name);
    }
    void drop_at_end(const std::string& name) { to_drop.push_back(name); }

    TestDb db;
    TempDir tmp;
    std::vector<std::string> to_drop;
};

}  // namespace test_support
