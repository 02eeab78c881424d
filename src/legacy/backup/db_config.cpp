#include "legacy/backup/db_config.hpp"

#include <array>
#include <charconv>

#include "util/text.hpp"
#include "util/file.hpp"
#include "util/pcre2.hpp"

namespace orvalis::backup {
namespace {

constexpr std::string_view IF_BLOCK_PATTERN =
    R"((?s)if\s*\(\s*SERVEUR\s*==\s*['"]PLAV['"]\s*\)\s*\{(.*?)\}\s*else\s*\{)";
constexpr std::string_view ELSE_BLOCK_PATTERN = R"((?s)\}\s*else\s*\{(.*?)\})";
constexpr std::string_view DEFINE_VALUE_HEAD = R"((?i)define\s*\(\s*['"])";
constexpr std::string_view DEFINE_VALUE_TAIL = R"(['"]\s*,\s*['"]([^'"]*)['"]\s*\))";
constexpr std::string_view VARIABLE_VALUE_HEAD = R"(\$)";
constexpr std::string_view VARIABLE_VALUE_TAIL = R"(\s*=\s*['"]([^'"]*)['"]\s*;)";

constexpr std::array<std::string_view, 5> HOST_KEYS{"DBHOST", "DB_HOST", "HOST", "host", "dbhost"};
constexpr std::array<std::string_view, 5> PORT_KEYS{"DBPORT", "DB_PORT", "PORT", "port", "dbport"};
constexpr std::array<std::string_view, 5> USER_KEYS{"DBUSER", "DB_USER", "USER", "user", "dbuser"};
constexpr std::array<std::string_view, 9> PASSWORD_KEYS{"DBPASSWD", "DBPASS",   "DB_PASS", "DB_PASSWORD", "PASSWORD",
                                                        "PASS",     "password", "pass",    "dbpass"};
constexpr std::array<std::string_view, 5> DATABASE_KEYS{"DBNAME", "DB_NAME", "DATABASE", "database", "dbname"};
constexpr std::array<std::string_view, 1> PROFILE_KEYS{"SERVEUR"};

// Group 1 of the leftmost match of `pattern` in `text` (valid UTF-8); none when it does not match.
std::optional<std::string> search_group1(std::string_view pattern, std::string_view text) {
    int err = 0;
    PCRE2_SIZE err_off = 0;
    const pcre::Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                        PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr));
    if (!code) return std::nullopt;
    const pcre::MatchData md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_NO_UTF_CHECK, md.get(), nullptr);
    if (rc < 2) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[2] == PCRE2_UNSET) return std::nullopt;
    return std::string(text.substr(ov[2], ov[3] - ov[2]));
}

// A key as a literal inside a pattern: every ASCII character that is not a letter or a digit is
// escaped (PCRE2 treats an escaped non-alphanumeric as itself).
std::string escape_key(std::string_view key) {
    std::string out;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (u < 0x80 && !alnum) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool is_plav_profile(std::string_view p) {
    if (p.size() != 4) return false;
    constexpr std::string_view plav = "PLAV";
    for (size_t i = 0; i < 4; ++i) {
        char c = p[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != plav[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> find_php_value(std::string_view php, std::span<const std::string_view> keys) {
    for (const auto key : keys) {
        const std::string k = escape_key(key);
        std::string define_pattern;
        define_pattern.append(DEFINE_VALUE_HEAD).append(k).append(DEFINE_VALUE_TAIL);
        if (auto v = search_group1(define_pattern, php)) return v;
        std::string variable_pattern;
        variable_pattern.append(VARIABLE_VALUE_HEAD).append(k).append(VARIABLE_VALUE_TAIL);
        if (auto v = search_group1(variable_pattern, php)) return v;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

Result<DbConfig> parse_db_config(std::string_view php) {
    const std::string profile = find_php_value(php, PROFILE_KEYS).value_or(DEFAULT_DB_PROFILE);
    const auto block_match = search_group1(is_plav_profile(profile) ? IF_BLOCK_PATTERN : ELSE_BLOCK_PATTERN, php);
    const std::string_view block = block_match ? std::string_view(*block_match) : php;

    DbConfig cfg;
    cfg.host = find_php_value(block, HOST_KEYS).value_or(DEFAULT_DB_HOST);
    const auto port_text = find_php_value(block, PORT_KEYS);
    cfg.port = port_text ? parse_port(*port_text).value_or(DEFAULT_DB_PORT) : DEFAULT_DB_PORT;
    auto user = find_php_value(block, USER_KEYS);
    if (!user) return fail("Utilisateur introuvable dans la configuration.");
    cfg.user = std::move(*user);
    cfg.password = find_php_value(block, PASSWORD_KEYS).value_or("");
    auto database = find_php_value(block, DATABASE_KEYS);
    if (!database) return fail("Nom de la base introuvable dans la configuration.");
    cfg.database = std::move(*database);
    return cfg;
}

Result<DbConfig> read_db_config(const std::filesystem::path& connect_php) {
    auto text = file::read_small_file(connect_php);
    if (!text) return failf("Impossible de lire la configuration de la base : {}", text.error());
    if (!text::is_valid_utf8(*text))
        return fail("Impossible de lire la configuration de la base : contenu qui n'est pas de l'UTF-8 valide");
    return parse_db_config(*text);
}

}  // namespace orvalis::backup
