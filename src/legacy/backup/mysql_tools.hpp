#pragma once
// The MySQL client tools: where they are, how the connection settings reach them, and the runs
// of the command-line client.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "legacy/backup/db_config.hpp"
#include "util/fd.hpp"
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
    file::UniqueFd option_fd;
};

// The leading arguments of every mysqldump or mysql command line: each value of the settings as
// part of its --name=value option. Refused before any client runs when a value cannot reach the
// client whole (option_file_text, or a NUL that the command line would cut). The error is its
// cause (the caller words its launch failure).
Result<ClientArgs> client_connection_args(const DbConfig& cfg);

// The database, after every option: "--" ends the options of both tools, so that a name such as
// "--tee=FILE" or "-e..." reaches them as the database.
void append_database(platform::ProcessSpec& spec, const DbConfig& cfg);

// A spec for `program` with the connection arguments first and their option text passed on.
// The option text can serve any number of runs: each child opens it again through /dev/fd, which
// reads it from its start.
platform::ProcessSpec client_spec(const std::filesystem::path& program, const ClientArgs& ca);

// The option file's password line value: double-quoted, with \ and " escaped, line breaks as \n.
std::string option_file_password(std::string_view password);

// The client reads its option file this many bytes of a line at a time, the line feed included;
// the rest of a longer line goes on as lines of their own (options, groups, !include).
inline constexpr size_t OPTION_LINE_LIMIT = 4094;

// The option text that hands the client `password`: the group line, then the password line.
// Refused when the client would not read the password back whole and as the password only: a
// line longer than OPTION_LINE_LIMIT, or a NUL, which it reads as the end of the line.
Result<std::string> option_file_text(std::string_view password);

std::optional<std::filesystem::path> match_tool_folder(const std::filesystem::directory_entry& entry,
                                                       std::string_view prefix, std::string_view tool);
std::optional<std::filesystem::path> find_tool_in_root(const std::filesystem::path& root, std::string_view prefix,
                                                       std::string_view tool);
// The first regular, executable file named `tool` in the PATH list.
std::optional<std::filesystem::path> find_on_path(std::string_view path_list, std::string_view tool);

// "Outil {} introuvable. ..." when the tool is nowhere.
Result<std::filesystem::path> find_mysql_tool(const ToolSearch& search, std::string_view tool);
std::string missing_tool_text(std::string_view tool);

// The same search fixed to the mysql client, with its own text when not found.
Result<std::filesystem::path> find_mysql_client(const ToolSearch& search);
std::optional<std::filesystem::path> find_mysql_client_in_root(const std::filesystem::path& root,
                                                               std::string_view prefix);
std::optional<std::filesystem::path> match_mysql_client_folder(const std::filesystem::directory_entry& entry,
                                                               std::string_view prefix);

// The options of every run of the mysql client `client` that keep what it is fed to SQL:
// "--local-infile=0" (no local file is read, whatever a statement or the server asks),
// "--binary-mode" (no client command runs but DELIMITER and \C: "--sandbox" alone still lets \e
// start an editor), and "--sandbox" too where the client has it (asked of the client itself).
std::vector<std::string> sql_only_options(const std::filesystem::path& client);

// The database access of one operation, made once: each part keeps its failure for the steps that
// need it, which word it as they always have.
struct DbSetup {
    Result<DbConfig> cfg = fail("");                  // as read_db_config answers
    Result<std::filesystem::path> client = fail("");  // as find_mysql_client answers
    std::vector<std::string> client_options;          // sql_only_options of the client
    Result<ClientArgs> connection = fail("");         // the error: why the settings cannot be given
};

// Reads connect.php (unless `cfg` is given), makes the connection arguments, then finds the mysql
// client and, when the settings can be given to it, asks it for its options; without the settings
// nothing else is made.
DbSetup make_db_setup(const DbEnv& env, std::optional<DbConfig> cfg = std::nullopt);

// One operation's access to the database, handed to each of its steps (a restore: the code read,
// the safety backup and the client run; an update: the code read, the backup, the migration and
// every schema statement). Cheap to make and to copy: make_db_setup runs once, blocking, at the
// first step that asks for it, and every copy shares its outcome.
class DbSession {
public:
    // Implicit: a lone step is an operation of its own.
    DbSession(DbEnv env);
    // The settings given, connect.php is never read.
    DbSession(DbEnv env, DbConfig cfg);

    const DbEnv& env() const;
    // Blocking at the first call of any copy.
    const DbSetup& setup() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The mysql client's command line for one run: the connection arguments, the client's options,
// `options`, then the database (append_database). The set-up's settings, connection and client
// must be there.
platform::ProcessSpec mysql_spec(const DbSetup& s, std::vector<std::string> options);

struct MysqlOutput {
    std::string out;  // UTF-8, invalid sequences replaced
    std::string err;
};

// The text of a client that ended well without reading all of its input.
inline constexpr const char* INPUT_NOT_READ_TEXT = "mysql s'est arrêté sans lire toute son entrée";

// mysql with the connection arguments, the client's options, `extra` (options only), then the
// database; `input` on standard input when given (written while both outputs are read).
Result<MysqlOutput> run_mysql(const DbSession& db, const std::vector<std::string>& extra,
                              std::optional<std::string_view> input = std::nullopt);
// The same with the settings given.
Result<MysqlOutput> run_mysql(const DbEnv& env, const DbConfig& cfg, const std::vector<std::string>& extra,
                              std::optional<std::string_view> input = std::nullopt);

// The practice code: the non-empty `code_app` of table `cabinet`.
Result<std::string> read_code_app(const DbSession& db);

// read_code_app on the blocking pool; a task that did not complete is the error
// "{cancelled} : {description}".
asio::awaitable<Result<std::string>> read_code_app_task(runtime::Runtime& rt, DbSession db, std::string cancelled);

}  // namespace orvalis::backup
