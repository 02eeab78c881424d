/*
 * Tests the platform's private-folder rules and how the user's folders are found. private_temp_dir
 * checks each parent up to the root, creates the missing levels with owner-only mode, and checks
 * each link's owner and target along the way. private_dir_exists applies the same rules but only
 * reports whether the folder is there. system_user_folders derives its paths from HOME, the XDG
 * variables and the user-dirs file. The helpers build folders with a chosen mode and owner and
 * restore the environment at each test's end.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "platform/user_folders.hpp"
#include "support/temp_dir.hpp"

using namespace orvalis;
using namespace test_support;

namespace {

// Used as both owner and group when a folder must belong to someone else. Such cases run only when
// the test runs as root.
constexpr uid_t OTHER = 65534;  // nobody: an account that is not the test's

// Creates the whole chain but sets the mode only on the last folder. It changes the owner only
// when asked for another account, since that needs root. It returns the path so calls can be used
// inside expressions.
fs::path made(const fs::path& p, fs::perms mode, uid_t owner = ::geteuid()) {
    fs::create_directories(p);
    fs::permissions(p, mode);
    if (owner != ::geteuid() && ::chown(p.c_str(), owner, OTHER) != 0) throw std::runtime_error("chown");
    return p;
}

// Uses symlink_status so that a link at p reports its own permissions, not those of its target.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }

// The environment variables a test sets, put back as they were at its end.
class Env {
public:
    // Only the first set of a name saves its old value. Later sets of the same variable therefore
    // still restore what it held before the test. A null value unsets the variable.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before the test is unset again rather than left empty.
    ~Env() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

// A group that may read and enter a folder is accepted, but write access for the group or for
// others is refused. A world-writable sticky folder owned by root is accepted, while the same mode
// owned by another account is refused for its owner.
TEST(PrivateTempDir, EveryFolderAboveIsCheckedUpToTheRoot) {
    TempDir t;
    const auto all = fs::perms::all;
    const auto sticky = fs::perms::sticky_bit;
    struct Case {
        const char* name;
        fs::perms mode;
        uid_t owner;
        const char* why;  // empty: accepted
    } cases[] = {
        {"mine", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ::geteuid(), ""},
        {"world", all, ::geteuid(), "est modifiable par d'autres utilisateurs"},
        {"group", fs::perms::owner_all | fs::perms::group_all, ::geteuid(), "est modifiable par d'autres utilisateurs"},
        {"others", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, ::geteuid(),
         "est modifiable par d'autres utilisateurs"},
        {"theirs", fs::perms::owner_all, OTHER, "appartient à un autre utilisateur"},
        {"their-sticky", all | sticky, OTHER, "appartient à un autre utilisateur"},
        {"root-sticky", all | sticky, 0, ""},  // as /tmp
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // another owner needs root
        // The folder in question two levels above the temporary folder: a parent's parent counts.
        const fs::path above = made(t / c.name / "above", c.mode, c.owner);
        const fs::path temp = above / "cache" / "tmp";
        auto r = platform::private_temp_dir(temp);
        if (*c.why == '\0') {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->path, temp);
            EXPECT_EQ(mode_of(above / "cache"), fs::perms::owner_all);  // what is made is private
            EXPECT_EQ(mode_of(temp), fs::perms::owner_all);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "le dossier parent " + above.string() + " " + c.why);
            EXPECT_TRUE(fs::is_empty(above));  // nothing is made below a folder that failed
        }
    }
}

TEST(PrivateTempDir, LinksOnTheWay) {
    TempDir t;
    const fs::path good = made(t / "good", fs::perms::owner_all);
    const fs::path shared = made(t / "shared", fs::perms::all);
    made(shared / "inner", fs::perms::owner_all);
    made(t / "links", fs::perms::owner_all);

    // A link of the user's to a folder that passes: followed, the folders made at its target.
    fs::create_directory_symlink(good, t / "links" / "to-good");
    auto through = platform::private_temp_dir(t / "links" / "to-good" / "x" / "tmp");
    ASSERT_TRUE(through) << through.error();
    EXPECT_TRUE(fs::is_directory(good / "x" / "tmp"));

    // A relative target climbing with "..": the real parent of each level, checked on the way down.
    fs::create_directory_symlink("../good/x", t / "links" / "relative");
    EXPECT_TRUE(platform::private_temp_dir(t / "links" / "relative" / "tmp"));

    // A link of the user's into a folder that another account can write: the target's way counts.
    fs::create_directory_symlink(shared / "inner", t / "links" / "to-shared");
    auto into_shared = platform::private_temp_dir(t / "links" / "to-shared" / "tmp");
    ASSERT_FALSE(into_shared);
    EXPECT_EQ(into_shared.error(),
              "le dossier parent " + shared.string() + " est modifiable par d'autres utilisateurs");
    EXPECT_FALSE(fs::exists(shared / "inner" / "tmp"));

    // A link whose owner is another account, though it leads to a good folder.
    if (::geteuid() == 0) {
        const fs::path theirs = t / "links" / "theirs";
        fs::create_directory_symlink(good, theirs);
        ASSERT_EQ(::lchown(theirs.c_str(), OTHER, OTHER), 0);
        auto r = platform::private_temp_dir(theirs / "tmp");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "le lien " + theirs.string() + " appartient à un autre utilisateur");
        EXPECT_FALSE(fs::exists(good / "tmp"));
    }

    // A loop of links ends.
    fs::create_directory_symlink(t / "links" / "loop", t / "links" / "loop");
    EXPECT_EQ(platform::private_temp_dir(t / "links" / "loop" / "tmp").error(), "Too many levels of symbolic links");
}

// An empty path is reported as an unknown home folder. A path ending in ".." is refused before
// anything on disk is read. A file in the path surfaces the system's error text. A trailing slash
// is accepted, and the folder is made without it.
TEST(PrivateTempDir, OnlyAnAbsoluteFolderPath) {
    EXPECT_EQ(platform::private_temp_dir("relative/tmp").error(), "relative/tmp n'est pas un chemin absolu");
    EXPECT_EQ(platform::private_temp_dir("").error(), "le dossier personnel de l'utilisateur est inconnu");
    TempDir t;
    EXPECT_EQ(platform::private_temp_dir(t / "a" / "..").error(),
              (t / "a" / "..").string() + " n'est pas un chemin de dossier");
    write_file(t / "file", "x");
    EXPECT_EQ(platform::private_temp_dir(t / "file" / "tmp").error(), "Not a directory");
    auto slash = platform::private_temp_dir(t.path.string() + "/tmp/");
    ASSERT_TRUE(slash) << slash.error();
    EXPECT_TRUE(fs::is_directory(t / "tmp"));
}

// The result is true or false depending on whether the folder is there; an absent level or a file
// on the way gives false. It is an error when the folder or a parent is writable by others, or
// when the folder itself is a link. The checks after the loop confirm that nothing was created.
TEST(PrivateDir, AReaderMakesNothingAndMeetsTheSameRule) {
    TempDir t;
    const fs::path mine = made(t / "mine", fs::perms::owner_all);
    write_file(t / "file", "x");
    made(t / "open", fs::perms::all);
    fs::create_directory_symlink(mine, t / "link");
    struct Case {
        fs::path dir;
        std::optional<bool> there;  // none: refused with `why`
        std::string why;
    } cases[] = {
        {mine, true, ""},
        {mine / "absent" / "deeper", false, ""},
        {t / "file" / "x", false, ""},
        {t / "open", std::nullopt, (t / "open").string() + " est modifiable par d'autres utilisateurs"},
        {t / "open" / "x", std::nullopt,
         "le dossier parent " + (t / "open").string() + " est modifiable par d'autres utilisateurs"},
        {t / "link", std::nullopt, (t / "link").string() + " est un lien, pas un dossier privé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        auto r = platform::private_dir_exists(c.dir);
        if (c.there) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.there);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.why);
        }
    }
    EXPECT_FALSE(fs::exists(mine / "absent"));
    EXPECT_TRUE(fs::is_empty(t / "open"));
}

TEST(UserFolders, RelativeHomeAndXdgValuesCountAsUnset) {
    // The account's home from the password database is the fallback when HOME is relative.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir == '/');
    const fs::path account_home = pw->pw_dir;
    Env env;
    env.set("XDG_CONFIG_HOME", "config");
    env.set("XDG_DATA_HOME", "data");
    env.set("XDG_CACHE_HOME", "cache");
    // A relative HOME and relative XDG values are all ignored, so every folder falls back to the
    // account's home and the standard subfolders.
    env.set("HOME", "maison");
    auto f = platform::system_user_folders();
    EXPECT_EQ(f.temp, account_home / ".cache" / platform::APP_IDENTIFIER / "tmp");
    ASSERT_TRUE(f.config_dir);
    EXPECT_EQ(*f.config_dir, account_home / ".config" / platform::APP_IDENTIFIER);
    ASSERT_TRUE(f.data_dir);
    EXPECT_EQ(*f.data_dir, account_home / ".local/share" / platform::APP_IDENTIFIER);
    ASSERT_TRUE(f.documents);
    EXPECT_TRUE(f.documents->is_absolute()) << *f.documents;

    // Once HOME is absolute it is used for config. The absolute XDG_CACHE_HOME replaces the cache
    // base for the temp folder.
    env.set("HOME", "/home/quelqu'un");
    env.set("XDG_CACHE_HOME", "/var/cache/x");
    f = platform::system_user_folders();
    EXPECT_EQ(f.temp, fs::path("/var/cache/x") / platform::APP_IDENTIFIER / "tmp");
    EXPECT_EQ(*f.config_dir, fs::path("/home/quelqu'un/.config") / platform::APP_IDENTIFIER);
}

TEST(UserFolders, DocumentsFolderFromUserDirs) {
    TempDir t;
    Env env;
    env.set("HOME", (t / "home").c_str());
    env.set("XDG_CONFIG_HOME", (t / "config").c_str());
    // The documents entry in user-dirs.dirs under XDG_CONFIG_HOME has its $HOME replaced by the
    // current HOME value.
    write_file(t / "config" / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(platform::system_user_folders().documents, t / "home" / "Docs");

    // Read at start-up: a FIFO in its place is passed over, not waited on.
    fs::remove(t / "config" / "user-dirs.dirs");
    // Opening a FIFO for reading with no writer would block, so a hang here would mean the file
    // was opened. The folder falls back to HOME/Documents.
    ASSERT_EQ(::mkfifo((t / "config" / "user-dirs.dirs").c_str(), 0600), 0);
    EXPECT_EQ(platform::system_user_folders().documents, t / "home" / "Documents");
}
