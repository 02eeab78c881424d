#pragma once
// The database connection settings that the PHP application keeps in connect.php.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvalis::backup {

inline constexpr const char* DEFAULT_DB_PROFILE = "LOCAL";
inline constexpr const char* DEFAULT_DB_HOST = "localhost";
inline constexpr std::uint16_t DEFAULT_DB_PORT = 3306;

struct DbConfig {
    std::string host = DEFAULT_DB_HOST;
    std::uint16_t port = DEFAULT_DB_PORT;
    std::string user;
    std::string password;  // never logged, never on a command line
    std::string database;
};

// Reads connect.php afresh (nothing is cached).
Result<DbConfig> read_db_config(const std::filesystem::path& connect_php);

// The settings found in a connect.php text (the rules of read_db_config after the file read).
Result<DbConfig> parse_db_config(std::string_view php);

// The value of the first key of `keys` that `php` defines (define form first, then `$key = ...;`).
std::optional<std::string> find_php_value(std::string_view php, std::span<const std::string_view> keys);

// A port as connect.php gives it: optional "+", ASCII digits, at most 65535; anything else is none.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace orvalis::backup
