#include "platform/user_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "util/file.hpp"
#include "util/text.hpp"

namespace orvalis::platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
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
    std::ifstream in(config_home / "user-dirs.dirs");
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

Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return fail("le dossier personnel de l'utilisateur est inconnu");
    std::error_code ec;
    const auto parent = dir.parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(ec.message());
        ::chmod(parent.c_str(), S_IRWXU);  // a folder made here for this user alone
    }
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) return fail(file::errno_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(file::errno_text(errno));
    const std::string shown = text::lossy_utf8(dir.native());
    if (S_ISLNK(st.st_mode)) return failf("{} est un lien, pas un dossier privé", shown);
    if (!S_ISDIR(st.st_mode)) return fail(file::errno_text(ENOTDIR));
    if (st.st_uid != ::geteuid()) return failf("{} appartient à un autre utilisateur", shown);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return failf("{} est modifiable par d'autres utilisateurs", shown);
    return dir;
}

Result<std::filesystem::path> resolve_config_dir(const UserFolders& f) {
    if (!f.config_dir) return failf("Dossier de configuration introuvable : {}", f.config_dir.error());
    return *f.config_dir;
}

}  // namespace orvalis::platform
