#pragma once
// The MySQL client tools: where they are, how the connection settings reach them, and the runs
// of the command-line client.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "legacy/backup/db_config.hpp"
#include "platform/fd.hpp"
#include "platform/installation.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace orvalis::backup {

inline constexpr const char* MYSQLDUMP_TOOL = "mysqldump";
inline constexpr const char* MYSQL_TOOL = "mysql";
// Without it the client takes its character set from the locale (C: latin1, C.UTF-8: utf8mb3).
inline constexpr const char* CLIENT_CHARSET_OPTION = "--default-character-set=utf8mb4";
inline constexpr const char* CODE_APP_QUERY = "SELECT IFNULL(code_app, '') FROM cabinet LIMIT 1";

// One folder whose sub-folders named `prefix`... (lower-cased) may hold bin/<tool>.
struct ToolRoot {
    std::filesystem::path folder;
    std::string prefix;
};

// Where the tools are looked for: the roots in order, then the PATH lookup.
struct ToolSearch {
    std::vector<ToolRoot> roots;
    std::optional<std::string> path;  // the PATH list; none = the process's PATH at each search
};

// /opt and /usr/local with the prefix "mysql", then the same with "mariadb", then PATH.
ToolSearch system_tool_search();

// What every database operation needs: connect.php and the tool search.
struct DbEnv {
    std::filesystem::path connect_php;
    ToolSearch tools;
};

DbEnv make_db_env(const platform::Installation& inst);

struct ClientArgs {
    std::vector<std::string> args;  // --defaults-extra-file=/dev/fd/N first when there is a password
    // The option text in memory (never on disk), for the child as platform::PASSED_FD.
    platform::UniqueFd option_fd;
};

// The leading arguments of every mysqldump or mysql command line. The error is the system's
// description of a failure to make the option text (the caller words its launch failure).
Result<ClientArgs> client_connection_args(const DbConfig& cfg);

// A spec for `program` with the connection arguments first and their option text passed on.
platform::ProcessSpec client_spec(const std::filesystem::path& program, ClientArgs& ca);

// The option file's password line value: double-quoted, with \ and " escaped, line breaks as \n.
std::string option_file_password(std::string_view password);

std::optional<std::filesystem::path> match_tool_folder(const std::filesystem::directory_entry& entry,
                                                       std::string_view prefix, std::string_view tool);
std::optional<std::filesystem::path> find_tool_in_root(const std::filesystem::path& root,
                                                       std::string_view prefix, std::string_view tool);
// The first regular, executable file named `tool` in the PATH list.
std::optional<std::filesystem::path> find_on_path(std::string_view path_list, std::string_view tool);

// "Outil {} introuvable. ..." when the tool is nowhere.
Result<std::filesystem::path> find_mysql_tool(const ToolSearch& search, std::string_view tool);

// The same search fixed to the mysql client, with its own text when not found.
Result<std::filesystem::path> find_mysql_client(const ToolSearch& search);
std::optional<std::filesystem::path> find_mysql_client_in_root(const std::filesystem::path& root,
                                                               std::string_view prefix);
std::optional<std::filesystem::path> match_mysql_client_folder(const std::filesystem::directory_entry& entry,
                                                               std::string_view prefix);

// The option that keeps the client `client` from running commands of its own (\!, system, tee,
// source, ...) found in the SQL it is fed: "--sandbox" where it has it, else "--binary-mode",
// which stops all of them but DELIMITER and \C. Asked of the client itself at each call.
std::string no_client_commands_option(const std::filesystem::path& client);

struct MysqlOutput {
    std::string out;  // UTF-8, invalid sequences replaced
    std::string err;
};

// mysql with the connection arguments, the database, then `extra`; `input` on standard input
// when given (written while both outputs are read).
Result<MysqlOutput> run_mysql(const DbEnv& env, const DbConfig& cfg, const std::vector<std::string>& extra,
                              std::optional<std::string_view> input = std::nullopt);

// The practice code: the non-empty `code_app` of table `cabinet`.
Result<std::string> read_code_app(const DbEnv& env);

// read_code_app on the blocking pool. The outer error: the task did not complete.
asio::awaitable<runtime::TaskResult<Result<std::string>>> read_code_app_task(runtime::Runtime& rt, DbEnv env);

}  // namespace orvalis::backup
