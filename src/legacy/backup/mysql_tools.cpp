/*
 * Finds the MySQL client tools on disk, turns database settings into client command lines, and
 * runs the mysql client. A tool is looked for first under each search root, in sub-folders whose
 * lower-cased name starts with the root's prefix, and then along a PATH list. Host, port and user
 * become command-line options, while a non-empty password goes into an in-memory option file whose
 * descriptor is handed to the child. DbSession builds one DbSetup, under a once_flag that every
 * copy shares. run_mysql and read_code_app read that setup and check settings, client and
 * connection, in that order, before they start a process.
 */
#include "legacy/backup/mysql_tools.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "util/text.hpp"
#include "platform/process.hpp"
#include "util/file.hpp"

namespace orvalis::backup {
namespace fs = std::filesystem;
using text::ascii_lower;
using text::is_valid_utf8;

namespace {

// Follows symbolic links. Any filesystem error gives false instead of throwing, so an unreadable
// candidate is simply skipped.
bool is_regular_file_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Roots are tried in their listed order, and the first root with a match wins. The PATH list is
// searched only when no root matches. `tool` is the file looked for under a root's bin folder, and
// `path_name` is the name looked up on PATH.
Result<fs::path> find_tool(const ToolSearch& search, std::string_view tool, std::string_view path_name) {
    for (const auto& root : search.roots)
        if (auto p = find_tool_in_root(root.folder, root.prefix, tool)) return *p;
    std::string path_list;
    // A path list set in the search replaces the environment, even when it is empty. An unset PATH
    // leaves the list empty, so nothing is found on it.
    if (search.path) {
        path_list = *search.path;
    } else if (const char* env = std::getenv("PATH")) {
        path_list = env;
    }
    if (auto p = find_on_path(path_list, path_name)) return *p;
    // Both public callers discard this error and give their own message.
    return fail("");
}

}  // namespace

// The prefix changes last, so the order is /opt/mysql*, /usr/local/mysql*, /opt/mariadb*, then
// /usr/local/mariadb*. `path` stays unset, so each search reads the process environment.
ToolSearch system_tool_search() {
    ToolSearch s;
    for (const char* prefix : {"mysql", "mariadb"})
        for (const char* root : {"/opt", "/usr/local"}) s.roots.push_back({root, prefix});
    return s;
}

DbEnv make_db_env(const platform::Installation& inst) { return DbEnv{inst.connect_php, system_tool_search()}; }

// Example: `a"b\c` becomes `"a\"b\\c"`, which is two quotes plus one extra byte per escaped
// character. This is why option_file_text measures the escaped form.
std::string option_file_password(std::string_view password) {
    std::string out = "\"";
    for (const char c : password) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

Result<std::string> option_file_text(std::string_view password) {
    if (password.find('\0') != std::string_view::npos)
        return fail("Le mot de passe de la base contient un caractère nul, que le client MySQL ne peut pas recevoir.");
    constexpr std::string_view key = "password=";
    const std::string value = option_file_password(password);
    // The key, the quoted value and the line feed in one read of the client.
    constexpr size_t value_limit = OPTION_LINE_LIMIT - key.size() - 1;
    if (value.size() > value_limit)
        return failf(
            "Le mot de passe de la base est trop long pour le client MySQL : {} octets au plus (une barre oblique "
            "inverse, un guillemet, un retour chariot ou un saut de ligne compte pour deux).",
            value_limit - 2);
    return fmt::format("[client]\n{}{}\n", key, value);
}

// Every check runs before the option file is made, so a refused setting never creates a
// descriptor. The password never appears among the arguments.
Result<ClientArgs> client_connection_args(const DbConfig& cfg) {
    // The system would cut an argument at a NUL: the client would get another value.
    for (const auto& [value, what] : {std::pair{&cfg.host, "le serveur"}, std::pair{&cfg.user, "l'utilisateur"},
                                      std::pair{&cfg.database, "le nom de la base"}})
        if (value->find('\0') != std::string::npos)
            return failf(
                "La configuration de la base contient un caractère nul dans {}, que le client MySQL ne peut "
                "pas recevoir.",
                what);
    ClientArgs ca;
    // An empty password adds neither an option file nor a descriptor, so the arguments carry only
    // host, port and user.
    if (!cfg.password.empty()) {
        auto body = option_file_text(cfg.password);
        if (!body) return fail(body.error());
        // An anonymous file in memory: the password never reaches a disk, so a killed run leaves
        // nothing behind. The client opens it again through /dev/fd, which reads from the start.
        file::UniqueFd fd(::memfd_create("orvalis-mysql", MFD_CLOEXEC));
        if (!fd) return fail(file::errno_text(errno));
        // The client ignores a world-writable option file, and a memfd starts 0777.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(file::errno_text(errno));
        if (auto w = file::write_all(fd.get(), *body); !w) return fail(w.error());
        ca.option_fd = std::move(fd);
        // The path names platform::PASSED_FD, not the memfd's own number, because client_spec
        // passes the descriptor for the child to see under that number. This option is pushed
        // before the others, so it comes first on the command line.
        ca.args.push_back(fmt::format("--defaults-extra-file=/dev/fd/{}", platform::PASSED_FD));
    }
    ca.args.push_back("--host=" + cfg.host);
    ca.args.push_back("--port=" + std::to_string(cfg.port));
    ca.args.push_back("--user=" + cfg.user);
    return ca;
}

void append_database(platform::ProcessSpec& spec, const DbConfig& cfg) {
    spec.args.emplace_back("--");
    spec.args.push_back(cfg.database);
}

// `ca` keeps ownership of the descriptor, and the spec only copies its number. `ca` must therefore
// outlive every run started from this spec.
platform::ProcessSpec client_spec(const fs::path& program, const ClientArgs& ca) {
    platform::ProcessSpec spec{program, ca.args, std::nullopt, std::nullopt};
    spec.pass_fd = ca.option_fd.get();
    return spec;
}

// The name must be valid UTF-8 before it is lower-cased and compared. For example, "MySQL-8"
// matches the prefix "mysql". A matching folder without bin/<tool> as a regular file, or a link to
// one, is skipped. Execute permission is not tested here.
std::optional<fs::path> match_tool_folder(const fs::directory_entry& entry, std::string_view prefix,
                                          std::string_view tool) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    if (!ascii_lower(name).starts_with(prefix)) return std::nullopt;
    fs::path candidate = entry.path() / "bin" / tool;
    if (!is_regular_file_followed(candidate)) return std::nullopt;
    return candidate;
}

std::optional<fs::path> find_tool_in_root(const fs::path& root, std::string_view prefix, std::string_view tool) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that cannot be opened yields nothing. An error during iteration stops the scan but
    // keeps the matches already found.
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto p = match_tool_folder(*it, prefix, tool)) found.push_back(std::move(*p));
    }
    if (found.empty()) return std::nullopt;
    // Component by component, each by its bytes: the greatest folder name wins.
    return *std::max_element(found.begin(), found.end(),
                             [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

// For "/usr/bin::bin:/opt/x" the segments are "/usr/bin", "", "bin" and "/opt/x", and the empty
// and relative ones are skipped. A trailing colon yields one last empty segment, since the loop
// runs while start equals the size. access() tests execution for the real user.
std::optional<fs::path> find_on_path(std::string_view path_list, std::string_view tool) {
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        const std::string_view dir = path_list.substr(start, end - start);
        // An empty entry would mean the current folder: never searched.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(std::string(dir)) / tool;
            if (is_regular_file_followed(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string missing_tool_text(std::string_view tool) {
    return fmt::format("Outil {} introuvable. Vérifiez que MySQL est installé sur cette machine.", tool);
}

Result<fs::path> find_mysql_tool(const ToolSearch& search, std::string_view tool) {
    auto p = find_tool(search, tool, tool);
    if (!p) return fail(missing_tool_text(tool));
    return p;
}

std::optional<fs::path> find_mysql_client_in_root(const fs::path& root, std::string_view prefix) {
    return find_tool_in_root(root, prefix, MYSQL_TOOL);
}

std::optional<fs::path> match_mysql_client_folder(const fs::directory_entry& entry, std::string_view prefix) {
    return match_tool_folder(entry, prefix, MYSQL_TOOL);
}

Result<fs::path> find_mysql_client(const ToolSearch& search) {
    auto p = find_tool(search, MYSQL_TOOL, "mysql");
    if (!p) return fail("Client mysql.exe introuvable. Vérifiez que MySQL est installé.");
    return p;
}

// --no-defaults keeps option files from changing the help text. "--sandbox" is added only when a
// help line begins with two spaces and "--sandbox ". If the run fails or exits with an error, only
// the two fixed options are returned.
std::vector<std::string> sql_only_options(const fs::path& client) {
    std::vector<std::string> options{"--local-infile=0", "--binary-mode"};
    const platform::ProcessSpec spec{client, {"--no-defaults", "--help"}, std::nullopt, std::nullopt};
    auto r = platform::run_process(spec);
    if (r && r->status.success() && r->out.find("\n  --sandbox ") != std::string::npos)
        options.emplace_back("--sandbox");
    return options;
}

DbSetup make_db_setup(const DbEnv& env, std::optional<DbConfig> cfg) {
    DbSetup s;
    s.cfg = cfg ? Result<DbConfig>(std::move(*cfg)) : read_db_config(env.connect_php);
    // If the settings cannot be read, client and connection keep their placeholder failures. The
    // callers in this file test cfg first, so those placeholders are never reported.
    if (!s.cfg) return s;
    s.connection = client_connection_args(*s.cfg);
    s.client = find_mysql_client(env.tools);
    // No client runs, not even for its help, with settings it could not be given.
    if (s.client && s.connection) s.client_options = sql_only_options(*s.client);
    return s;
}

// `cfg` holds the given settings only until the first setup(), which moves them out and resets the
// field.
struct DbSession::State {
    DbEnv env;
    std::optional<DbConfig> cfg;
    std::once_flag once;
    DbSetup setup;
};

DbSession::DbSession(DbEnv env) : state_(std::make_shared<State>()) { state_->env = std::move(env); }

DbSession::DbSession(DbEnv env, DbConfig cfg) : DbSession(std::move(env)) { state_->cfg = std::move(cfg); }

const DbEnv& DbSession::env() const { return state_->env; }

const DbSetup& DbSession::setup() const {
    // The first setup() call from any copy runs make_db_setup, and concurrent callers wait for it
    // to finish. The raw pointer stays valid because state_ keeps the State alive. If
    // make_db_setup throws, the flag stays unset and the next call tries again.
    std::call_once(state_->once, [s = state_.get()] {
        s->setup = make_db_setup(s->env, std::move(s->cfg));
        s->cfg.reset();
    });
    return state_->setup;
}

// Dereferences client, connection and cfg without checking, so callers test all three first. The
// arguments are ordered as connection, client options, `options`, then "--" and the database.
platform::ProcessSpec mysql_spec(const DbSetup& s, std::vector<std::string> options) {
    platform::ProcessSpec spec = client_spec(*s.client, *s.connection);
    spec.args.insert(spec.args.end(), s.client_options.begin(), s.client_options.end());
    spec.args.insert(spec.args.end(), std::make_move_iterator(options.begin()), std::make_move_iterator(options.end()));
    append_database(spec, *s.cfg);
    return spec;
}

Result<MysqlOutput> run_mysql(const DbSession& db, const std::vector<std::string>& extra,
                              std::optional<std::string_view> input) {
    const DbSetup& s = db.setup();
    if (!s.cfg) return fail(s.cfg.error());
    if (!s.client) return fail(s.client.error());
    if (!s.connection) return failf("Lancement mysql.exe : {}", s.connection.error());
    auto r = platform::run_process(mysql_spec(s, extra), input);
    if (!r) return failf("Lancement mysql.exe : {}", r.error());
    // With --force a client may write an error for every statement of a long script: the run keeps
    // only the first of them, and a few KiB are quoted.
    if (!r->status.success()) return failf("Erreur mysql : {}", text::quoted(text::one_line(r->err)));
    // A client that stopped early (a quit in its input, say) did not run what it was given.
    if (!r->input_read) return failf("Écriture stdin mysql : {}", INPUT_NOT_READ_TEXT);
    return MysqlOutput{text::lossy_utf8(r->out), text::lossy_utf8(r->err)};
}

Result<MysqlOutput> run_mysql(const DbEnv& env, const DbConfig& cfg, const std::vector<std::string>& extra,
                              std::optional<std::string_view> input) {
    // Each call makes a new session, so it searches for the client and runs it for its help text
    // again.
    return run_mysql(DbSession(env, cfg), extra, input);
}

Result<std::string> read_code_app(const DbSession& db) {
    const DbSetup& s = db.setup();
    if (!s.cfg) return fail(s.cfg.error());
    if (!s.client) return fail(s.client.error());
    if (!s.connection) return failf("Impossible de lancer mysql.exe : {}", s.connection.error());
    // The code is the column's text whatever the locale the program was started in.
    auto r = platform::run_process(mysql_spec(s, {CLIENT_CHARSET_OPTION, "-B", "-N", "-s", "-e", CODE_APP_QUERY}),
                                   std::string_view{});
    if (!r) return failf("Impossible de lancer mysql.exe : {}", r.error());
    if (!r->status.success()) return failf("Erreur mysql : {}", text::one_line(r->err));
    std::string code(text::trim(text::lossy_utf8(r->out)));
    if (code.empty())
        return fail("Le code_app du cabinet est vide. Vérifiez que l'installation Orvalis a bien été finalisée.");
    return code;
}

asio::awaitable<Result<std::string>> read_code_app_task(runtime::Runtime& rt, DbSession db, std::string cancelled) {
    // The session is moved into the task, so its shared state lives until the blocking call ends.
    return runtime::run_blocking_result(rt, std::move(cancelled), [db = std::move(db)] { return read_code_app(db); });
}

}  // namespace orvalis::backup
