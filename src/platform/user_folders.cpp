#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace orvalis::platform {
namespace {
using file::UniqueFd;

// A relative value would put the user's folders under whatever folder the program runs in: it
// counts as unset.
std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

Result<std::filesystem::path> xdg_base(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    auto home = home_dir();
    if (!home) return fail("le dossier personnel de l'utilisateur est inconnu");
    return *home / fallback;
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" in user-dirs.dirs, else ~/Documents.
std::optional<std::filesystem::path> documents_dir(const std::filesystem::path& config_home,
                                                   const std::filesystem::path& home) {
    // Read at start-up: a FIFO or a device in its place must not hold the program.
    std::istringstream in(file::read_small_file(config_home / "user-dirs.dirs").value_or(std::string()));
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.rfind("$HOME", 0) == 0) return home / v.substr(v.size() > 5 && v[5] == '/' ? 6 : 5);
        if (!v.empty() && v.front() == '/') return std::filesystem::path(v);
    }
    return home / "Documents";
}

}  // namespace

UserFolders system_user_folders() {
    UserFolders f{.config_dir = fail(""), .documents = std::nullopt, .temp = {}, .data_dir = fail("")};
    auto config_home = xdg_base("XDG_CONFIG_HOME", ".config");
    if (config_home)
        f.config_dir = *config_home / APP_IDENTIFIER;
    else
        f.config_dir = fail(config_home.error());
    auto data_home = xdg_base("XDG_DATA_HOME", ".local/share");
    if (data_home)
        f.data_dir = *data_home / APP_IDENTIFIER;
    else
        f.data_dir = fail(data_home.error());
    if (auto home = home_dir(); home && config_home) f.documents = documents_dir(*config_home, *home);
    // Empty when there is no home folder: private_temp_dir then refuses it.
    if (auto cache_home = xdg_base("XDG_CACHE_HOME", ".cache")) f.temp = *cache_home / APP_IDENTIFIER / "tmp";
    return f;
}

namespace {

// How a walk along a folder's path ended.
struct Walk {
    enum class End {
        Ready,    // the folder is there (made when missing and asked to) and passes
        Failed,   // the system's error on the way, a folder missing included when none is made
        Refused,  // something on the way is not root's or the user's, or others may change it
    } end;
    std::string text;  // the description, for the caller's step text
    UniqueFd folder;   // Ready: a path descriptor of the folder checked
};

Walk refused(std::string text) { return {Walk::End::Refused, std::move(text), {}}; }
Walk failed(int err) { return {Walk::End::Failed, file::errno_text(err), {}}; }

Walk walk_private_dir(const std::filesystem::path& dir, bool create) {
    if (dir.empty()) return refused("le dossier personnel de l'utilisateur est inconnu");
    const std::string shown = text::lossy_utf8(dir.native());
    if (dir.is_relative()) return refused(fmt::format("{} n'est pas un chemin absolu", shown));
    std::deque<std::string> todo;
    for (const auto& part : dir.relative_path()) todo.push_back(part.native());
    while (!todo.empty() && todo.back().empty()) todo.pop_back();  // a final "/"
    if (todo.empty() || todo.back() == "." || todo.back() == "..")
        return refused(fmt::format("{} n'est pas un chemin de dossier", shown));

    // Walked from / one folder at a time, each opened from the one above without following a
    // link and checked through its own descriptor: what is checked is what the walk goes
    // through, whatever is renamed meanwhile. Once the walk has passed, no other account can
    // rename, replace or re-point anything on the way, so the callers may use the path itself.
    const uid_t me = ::geteuid();
    struct Level {
        UniqueFd fd;
        std::string shown;
    };
    std::vector<Level> levels;
    levels.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
    if (!levels.back().fd) return failed(errno);
    const auto at = [](const std::string& above, const std::string& name) {
        return above == "/" ? "/" + name : above + "/" + name;
    };
    const auto above_fails = [&](const struct stat& st, const std::string& where) -> std::optional<std::string> {
        if (st.st_uid != 0 && st.st_uid != me)
            return fmt::format("le dossier parent {} appartient à un autre utilisateur", where);
        const bool shared_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;  // such as /tmp
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared_sticky)
            return fmt::format("le dossier parent {} est modifiable par d'autres utilisateurs", where);
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(levels.back().fd.get(), &st) != 0) return failed(errno);
    if (auto why = above_fails(st, "/")) return refused(*why);

    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (levels.size() > 1) levels.pop_back();  // the real parent, checked on the way down
            continue;
        }
        const bool last = todo.empty();
        const int above = levels.back().fd.get();
        const std::string here = at(levels.back().shown, name);
        UniqueFd fd = file::look_at(above, name.c_str(), st);
        if (!fd && errno == ENOENT && create) {
            // Made for this user alone, in a folder no one else can change.
            if (::mkdirat(above, name.c_str(), S_IRWXU) != 0 && errno != EEXIST) return failed(errno);
            fd = file::look_at(above, name.c_str(), st);
        }
        if (!fd) return failed(errno);
        if (S_ISLNK(st.st_mode)) {
            if (last) return refused(fmt::format("{} est un lien, pas un dossier privé", shown));
            // A link only its owner may replace (the folder holding it has passed): followed,
            // and its target walked the same way.
            if (st.st_uid != 0 && st.st_uid != me)
                return refused(fmt::format("le lien {} appartient à un autre utilisateur", here));
            if (++links > 40) return failed(ELOOP);
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
            if (n < 0) return failed(errno);
            if (static_cast<size_t>(n) == target.size()) return failed(ENAMETOOLONG);
            target.resize(static_cast<size_t>(n));
            const std::filesystem::path t(target);
            if (t.is_absolute()) levels.resize(1);
            std::vector<std::string> parts;
            for (const auto& part : t.relative_path()) parts.push_back(part.native());
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
        if (last) {
            if (st.st_uid != me) return refused(fmt::format("{} appartient à un autre utilisateur", shown));
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return refused(fmt::format("{} est modifiable par d'autres utilisateurs", shown));
            return {Walk::End::Ready, {}, std::move(fd)};
        }
        if (auto why = above_fails(st, here)) return refused(*why);
        levels.push_back({std::move(fd), here});
    }
    return failed(ENOTDIR);
}

}  // namespace

Result<std::filesystem::path> private_dir(const std::filesystem::path& dir) {
    auto w = walk_private_dir(dir, true);
    if (w.end != Walk::End::Ready) return fail(std::move(w.text));
    return dir;
}

Result<bool> private_dir_exists(const std::filesystem::path& dir) {
    auto w = walk_private_dir(dir, false);
    if (w.end == Walk::End::Refused) return fail(std::move(w.text));
    return w.end == Walk::End::Ready;
}

Result<PrivateFolder> private_temp_dir(const std::filesystem::path& dir) {
    auto w = walk_private_dir(dir, true);
    if (w.end != Walk::End::Ready) return fail(std::move(w.text));
    UniqueFd fd(::openat(w.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(file::errno_text(errno));
    return PrivateFolder{dir, std::move(fd)};
}

Result<std::filesystem::path> resolve_config_dir(const UserFolders& f) {
    if (!f.config_dir) return failf("Dossier de configuration introuvable : {}", f.config_dir.error());
    return *f.config_dir;
}

}  // namespace orvalis::platform
