// The per-user protection of the update key, and update_config.json's reader and writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "platform/secret.hpp"
#include "support/temp_dir.hpp"
#include "updater/api/update_config.hpp"
#include "util/file.hpp"

using namespace orvalis;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// Returns permission bits only: stat follows links, and the 0777 mask drops the file type and the
// setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Writes text unchanged, replacing any earlier content.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(Secret, ProtectsAndOpensForTheSameUserOnly) {
    TempDir tmp;
    // The folders are Result<fs::path>, as protect_secret and unprotect_secret take them; mine is
    // created on the first protection.
    const Result<fs::path> mine = tmp.path / "me" / "com.orvalis.manager";
    const Result<fs::path> other = tmp.path / "other" / "com.orvalis.manager";

    auto a = platform::protect_secret(mine, "cl\xC3\xA9 secr\xC3\xA8te");
    auto b = platform::protect_secret(mine, "cl\xC3\xA9 secr\xC3\xA8te");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    EXPECT_EQ(platform::unprotect_secret(mine, *a), "cl\xC3\xA9 secr\xC3\xA8te");
    EXPECT_EQ(platform::unprotect_secret(mine, *b), "cl\xC3\xA9 secr\xC3\xA8te");
    // The key's folder is made 0700, and the key itself is 32 bytes at 0600.
    EXPECT_EQ(mode_of(*mine), 0700u);
    EXPECT_EQ(mode_of(*mine / platform::PROTECTION_KEY_FILE_NAME), 0600u);
    EXPECT_EQ(fs::file_size(*mine / platform::PROTECTION_KEY_FILE_NAME), 32u);

    // Another user's key does not open it, and opening never creates a key.
    EXPECT_EQ(platform::unprotect_secret(other, *a), std::nullopt);
    EXPECT_FALSE(fs::exists(*other));
    // Even once other has a key of its own, it does not open a.
    ASSERT_TRUE(platform::protect_secret(other, "x"));
    EXPECT_EQ(platform::unprotect_secret(other, *a), std::nullopt);

    // What does not open is none: the caller takes the value as the key in clear.
    auto tampered = platform::base64_decode(*a).value();
    // Flipping one bit of the decoded value must stop it opening, so an opened value is checked
    // and not only decrypted.
    tampered[14] ^= 1;
    // A protected value whose bytes are not UTF-8 does not open either.
    auto not_utf8 = platform::protect_secret(mine, "\xFF\xFE");
    ASSERT_TRUE(not_utf8);
    // The values are plain text, valid base64 that protected nothing, empty, the tampered value,
    // the non-UTF-8 one, and a good value with a trailing newline that strict base64 refuses.
    for (const std::string& v : {std::string("cle-en-clair"), std::string("QUJD"), std::string(""),
                                 platform::base64_encode(tampered), *not_utf8, *a + "\n"})
        EXPECT_EQ(platform::unprotect_secret(mine, v), std::nullopt) << v;

    // An empty secret round-trips to "", so an empty result here is distinct from nullopt.
    auto empty = platform::protect_secret(mine, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(platform::unprotect_secret(mine, *empty), "");
}

TEST(Secret, AnEmptyOrCutKeyIsReplaced) {
    // Such a key opens nothing, not even what was protected before it was damaged: the next
    // protection makes a new one.
    for (const std::string& old : {std::string(), std::string(16, 'k'), std::string(33, 'k')}) {
        SCOPED_TRACE(old.size());
        TempDir tmp;
        const Result<fs::path> dir = tmp.path / "k";
        fs::create_directories(*dir);
        fs::permissions(*dir, fs::perms::owner_all);
        const fs::path key = *dir / platform::PROTECTION_KEY_FILE_NAME;
        write(key, old);
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        auto p = platform::protect_secret(dir, "cle");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(fs::file_size(key), 32u);
        EXPECT_EQ(mode_of(key), 0600u);
        EXPECT_EQ(platform::unprotect_secret(dir, *p), "cle");
        EXPECT_EQ(test_support::count_entries(*dir), 1u);
    }

    // Runs that meet an empty key at once end with one key, which opens what each of them made.
    TempDir tmp;
    const Result<fs::path> dir = tmp.path / "k";
    fs::create_directories(*dir);
    write(*dir / platform::PROTECTION_KEY_FILE_NAME, "");
    fs::permissions(*dir / platform::PROTECTION_KEY_FILE_NAME, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::future<Result<std::string>>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&dir] { return platform::protect_secret(dir, "cle"); }));
    for (auto& r : runs) {
        auto p = r.get();
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(platform::unprotect_secret(dir, *p), "cle");
    }
}

TEST(Secret, AKeyOthersMayReadOrChangeOpensNothingAndIsReplaced) {
    // Others may know those bytes, or have put theirs: what they protect never opens, and the next
    // protection makes a new key of the user alone, so that the update key can be saved again.
    const std::string theirs(32, 'T');
    for (const auto extra :
         {fs::perms::others_read, fs::perms::group_read, fs::perms::group_write, fs::perms::others_write}) {
        SCOPED_TRACE(static_cast<unsigned>(extra));
        TempDir tmp;
        const Result<fs::path> mirror = tmp.path / "mirror";
        fs::create_directories(*mirror);
        fs::permissions(*mirror, fs::perms::owner_all);
        write(*mirror / platform::PROTECTION_KEY_FILE_NAME, theirs);
        fs::permissions(*mirror / platform::PROTECTION_KEY_FILE_NAME, fs::perms::owner_read | fs::perms::owner_write);
        // forged is what those bytes protect, made in mirror, where the same bytes have owner-only
        // permissions.
        const auto forged = platform::protect_secret(mirror, "cle de l'autre");
        ASSERT_TRUE(forged) << forged.error();

        const Result<fs::path> dir = tmp.path / "k";
        fs::create_directories(*dir);
        fs::permissions(*dir, fs::perms::owner_all);
        const fs::path key = *dir / platform::PROTECTION_KEY_FILE_NAME;
        write(key, theirs);
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | extra);
        // Under the loosened key, the forged value does not open.
        EXPECT_EQ(platform::unprotect_secret(dir, *forged), std::nullopt);

        // Protection writes new bytes at 0600 in place of the loosened key and leaves one entry.
        auto p = platform::protect_secret(dir, "cle");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(mode_of(key), 0600u);
        EXPECT_EQ(fs::file_size(key), 32u);
        EXPECT_NE(test_support::read_file(key), theirs);
        EXPECT_EQ(platform::unprotect_secret(dir, *p), "cle");
        EXPECT_EQ(platform::unprotect_secret(dir, *forged), std::nullopt);
        EXPECT_EQ(test_support::count_entries(*dir), 1u);

        // The user's own key once others may read it: what it protected no longer opens (the
        // caller takes it in clear), and stays so under the key made in its place.
        fs::permissions(key, extra, fs::perm_options::add);
        EXPECT_EQ(platform::unprotect_secret(dir, *p), std::nullopt);
        ASSERT_TRUE(platform::protect_secret(dir, "autre"));
        EXPECT_EQ(mode_of(key), 0600u);
        // p stays shut under the new key.
        EXPECT_EQ(platform::unprotect_secret(dir, *p), std::nullopt);
    }
}

TEST(Secret, TheKeyIsARegularFileOfTheUserAlone) {
    // Only root can give files to another account.
    if (::geteuid() != 0) GTEST_SKIP() << "another account's files need root";
    constexpr uid_t OTHER = 65534;
    // Another account's 32 bytes: what it protects must never open, and nothing is protected with it.
    const std::string theirs(32, 'T');
    const auto key_of = [](const fs::path& dir) { return dir / platform::PROTECTION_KEY_FILE_NAME; };
    // Each case pairs the message expected after the key's path with the way the bad key is
    // planted; elsewhere is a link's target.
    const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> cases[] = {
        {" est un lien, pas une clé de protection : supprimez ce lien pour qu'une nouvelle clé soit créée.",
         [&](const fs::path& dir, const fs::path& elsewhere) {
             write(elsewhere, theirs);
             fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(elsewhere, key_of(dir));
             // lchown changes the owner of the link itself, not of its target.
             ASSERT_EQ(::lchown(key_of(dir).c_str(), OTHER, OTHER), 0);
         }},
        {" est un lien, pas une clé de protection : supprimez ce lien pour qu'une nouvelle clé soit créée.",
         // even the user's own link
         [&](const fs::path& dir, const fs::path& elsewhere) {
             write(elsewhere, theirs);
             fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(elsewhere, key_of(dir));
         }},
        {" appartient à un autre utilisateur : supprimez ce fichier pour qu'une nouvelle clé soit créée.",
         [&](const fs::path& dir, const fs::path&) {
             write(key_of(dir), theirs);
             fs::permissions(key_of(dir), fs::perms::owner_read | fs::perms::owner_write);
             // A regular 32-byte file owned by another account.
             ASSERT_EQ(::chown(key_of(dir).c_str(), OTHER, OTHER), 0);
         }},
        {" : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)",
         [&](const fs::path& dir, const fs::path&) { ASSERT_EQ(::mkfifo(key_of(dir).c_str(), 0600), 0); }},
        {" : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)",  // its type known before any open
         [&](const fs::path& dir, const fs::path&) {
             // A socket bound at the key's path leaves a socket file; bind needs the path to fit
             // in sun_path.
             const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             ASSERT_GE(sock, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string at = key_of(dir).string();
             ASSERT_LT(at.size(), sizeof addr.sun_path);
             std::copy(at.begin(), at.end(), addr.sun_path);
             ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(sock);  // the socket file stays
         }},
    };
    // In each case forged opens in mirror but not in dir. Protection then fails with the exact
    // message and leaves the planted entry as it was.
    for (const auto& [why, plant] : cases) {
        SCOPED_TRACE(why);
        TempDir tmp;
        const Result<fs::path> dir = tmp.path / "k";
        fs::create_directories(*dir);
        fs::permissions(*dir, fs::perms::owner_all);
        plant(*dir, tmp.path / "elsewhere");
        // symlink_status reads the link itself, so the type compared afterwards is the planted
        // entry's, not its target's.
        const auto before = fs::symlink_status(key_of(*dir)).type();

        // What those bytes protect (made here under a key of the same bytes) never opens.
        const Result<fs::path> mirror = tmp.path / "mirror";
        fs::create_directories(*mirror);
        fs::permissions(*mirror, fs::perms::owner_all);
        write(key_of(*mirror), theirs);
        fs::permissions(key_of(*mirror), fs::perms::owner_read | fs::perms::owner_write);
        const auto forged = platform::protect_secret(mirror, "cle de l'autre");
        ASSERT_TRUE(forged) << forged.error();
        ASSERT_EQ(platform::unprotect_secret(mirror, *forged), "cle de l'autre");
        EXPECT_EQ(platform::unprotect_secret(dir, *forged), std::nullopt);
        auto p = platform::protect_secret(dir, "cle");
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), key_of(*dir).string() + why);
        EXPECT_EQ(fs::symlink_status(key_of(*dir)).type(), before);  // left as it was
    }
}

TEST(Secret, TheKeyFolderIsCheckedAlongItsPath) {
    TempDir tmp;
    // A folder that others may write, and one that is a link: refused, nothing made in them.
    const fs::path open_dir = tmp.path / "open" / "com.orvalis.manager";
    fs::create_directories(open_dir);
    // open_dir becomes 0777.
    fs::permissions(open_dir, fs::perms::all);
    auto p = platform::protect_secret(Result<fs::path>(open_dir), "cle");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(),
              "dossier de la clé de protection : " + open_dir.string() + " est modifiable par d'autres utilisateurs");
    EXPECT_TRUE(fs::is_empty(open_dir));

    fs::create_directories(tmp.path / "real");
    // linked is a link to the real folder.
    fs::create_directory_symlink(tmp.path / "real", tmp.path / "linked");
    auto l = platform::protect_secret(Result<fs::path>(tmp.path / "linked"), "cle");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "dossier de la clé de protection : " + (tmp.path / "linked").string() +
                             " est un lien, pas un dossier privé");
    EXPECT_TRUE(fs::is_empty(tmp.path / "real"));

    // A key made in a good folder stops opening once the folder no longer passes.
    const Result<fs::path> good = tmp.path / "good" / "com.orvalis.manager";
    // The parent folder is created too, at 0700.
    auto made = platform::protect_secret(good, "cle");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(tmp.path / "good"), 0700u);
    // Loosening the folder stops the existing key opening, and tightening it restores that, so the
    // folder is checked at each open.
    fs::permissions(*good, fs::perms::all);
    EXPECT_EQ(platform::unprotect_secret(good, *made), std::nullopt);
    fs::permissions(*good, fs::perms::owner_all);
    EXPECT_EQ(platform::unprotect_secret(good, *made), "cle");

    // A FIFO in the key's place: refused at once, never waited on.
    fs::remove(*good / platform::PROTECTION_KEY_FILE_NAME);
    ASSERT_EQ(::mkfifo((*good / platform::PROTECTION_KEY_FILE_NAME).c_str(), 0600), 0);
    EXPECT_FALSE(platform::protect_secret(good, "x"));
    // A folder Result that already failed makes protection fail.
    EXPECT_FALSE(platform::protect_secret(Result<fs::path>(fail("pas de dossier")), "x"));
}

// Strict base64: the length is a multiple of 4, only + and / beyond letters and digits, no spaces
// or newlines, at most two "=" and nothing after them.
TEST(Secret, StrictBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"QQ=", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QU JD", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QU-_", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::base64_decode(c.text), c.bytes) << c.text;
    // Four bytes encode to eight characters, with two "=" as padding.
    EXPECT_EQ(platform::base64_encode("ABC\xFB"), "QUJD+w==");
}

// Two forms are accepted: an object with secret_key and an optional last_check whose other members
// are ignored, or an array of exactly two values, [key, last_check]. last_check is taken as any
// string, not checked as a date.
TEST(UpdateConfigFile, ReaderCases) {
    struct Case {
        const char* text;
        const char* key;  // null: an error containing `error`
        std::optional<std::string> last_check;
        const char* error;
    } cases[] = {
        {R"({"secret_key":"k","last_check":"2026-01-02T03:04:05+01:00"})", "k", "2026-01-02T03:04:05+01:00", nullptr},
        {R"({"last_check":null,"other":{"a":1},"secret_key":"k"})", "k", std::nullopt, nullptr},
        {R"({"secret_key":""})", "", std::nullopt, nullptr},
        {R"(["k","pas une date"])", "k", "pas une date", nullptr},
        {"", nullptr, std::nullopt, "line 1, column 1"},
        {R"({"secret_key":"k","last_check":5})", nullptr, std::nullopt, "last_check"},
        {R"({"last_check":null})", nullptr, std::nullopt, "secret_key manquant"},
        {R"({"secret_key":1})", nullptr, std::nullopt, "secret_key"},
        {R"({"secret_key":"a","secret_key":"b"})", nullptr, std::nullopt, "secret_key en double"},
        {R"(["k"])", nullptr, std::nullopt, "1 valeurs au lieu de 2"},
        {R"(["k",null,null])", nullptr, std::nullopt, "plus de 2"},
    };
    // An empty key is still a non-null pointer, so {"secret_key":""} follows the success path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = updater::parse_update_config(c.text);
        if (c.key) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->secret_key, c.key);
            EXPECT_EQ(r->last_check, c.last_check);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
    // The output uses two-space indentation, escapes the quote, keeps é as raw UTF-8 and writes
    // null for an absent last_check.
    EXPECT_EQ(updater::format_update_config({"a\"\xC3\xA9", std::nullopt}),
              "{\n  \"secret_key\": \"a\\\"\xC3\xA9\",\n  \"last_check\": null\n}");
}

TEST(UpdateConfigFile, LoadAndSave) {
    TempDir tmp;
    const fs::path config = tmp.path / "config" / "deeper";
    const Result<fs::path> keys = tmp.path / "data";

    // With no file, the load succeeds with an empty optional.
    auto none = updater::load_update_config(config, keys);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Saving creates config and its parents.
    ASSERT_TRUE(updater::save_update_config(config, {"cle", "2026-12-15T10:00:00+01:00"}, keys));
    auto text = file::read_all(config / "update_config.json").value();
    // The key is stored protected, so "cle" does not appear in the file's text.
    EXPECT_EQ(text.find("cle"), std::string::npos);
    auto loaded = updater::load_update_config(config, keys);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->secret_key, "cle");
    EXPECT_EQ((*loaded)->last_check, "2026-12-15T10:00:00+01:00");

    // Invalid UTF-8 fails at reading; an object without secret_key fails at the format check.
    struct Case {
        std::string content;
        const char* error;
    } cases[] = {
        {"{\"secret_key\":\"\xFF\"}", "Lecture de update_config.json : "},
        {"{}", "Format de update_config.json invalide : membre secret_key manquant"},
    };
    for (const auto& c : cases) {
        write(config / "update_config.json", c.content);
        auto r = updater::load_update_config(config, keys);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }

    // Only a regular file: a device (or a FIFO) would never end, or never start.
    fs::remove(config / "update_config.json");
    // A link to /dev/zero is refused as not a regular file before anything is read.
    fs::create_symlink("/dev/zero", config / "update_config.json");
    EXPECT_EQ(updater::load_update_config(config, keys).error(),
              "Lecture de update_config.json : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)");

    // Failures of the save name their step.
    fs::remove(config / "update_config.json");
    // With a folder in the file's place, saving fails at writing and loading fails at reading.
    fs::create_directory(config / "update_config.json");
    auto blocked = updater::save_update_config(config, {"cle", std::nullopt}, keys);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Écriture de update_config.json : ")) << blocked.error();
    auto unreadable = updater::load_update_config(config, keys);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Lecture de update_config.json : ")) << unreadable.error();

    write(tmp.path / "file", "");
    // A config path under a regular file fails when the folder is created.
    auto no_folder = updater::save_update_config(tmp.path / "file" / "config", {"cle", std::nullopt}, keys);
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("Création du dossier de config : ")) << no_folder.error();
    // With the key folder under a regular file, protection fails. The failure is reported as
    // Sérialisation, without the key in the message.
    auto no_key = updater::save_update_config(config / "x", {"cle", std::nullopt}, tmp.path / "file" / "k");
    ASSERT_FALSE(no_key);
    EXPECT_TRUE(no_key.error().starts_with("Sérialisation : ")) << no_key.error();
    EXPECT_EQ(no_key.error().find("cle"), std::string::npos);
}

TEST(UpdateConfigFile, OnlyInAPrivateFolderAndPrivateItself) {
    TempDir tmp;
    const fs::path config = tmp.path / "cfg" / "com.orvalis.manager";
    const Result<fs::path> keys = tmp.path / "data";
    // Saving makes cfg and config 0700 and the file 0600.
    ASSERT_TRUE(updater::save_update_config(config, {"cle", std::nullopt}, keys));
    EXPECT_EQ(mode_of(tmp.path / "cfg"), 0700u);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "update_config.json"), 0600u);

    // A folder that others may change or re-point: neither read nor written.
    fs::permissions(config, fs::perms::all);
    const std::string why = config.string() + " est modifiable par d'autres utilisateurs";
    EXPECT_EQ(updater::load_update_config(config, keys).error(), "Lecture de update_config.json : " + why);
    EXPECT_EQ(updater::save_update_config(config, {"cle", std::nullopt}, keys).error(),
              "Création du dossier de config : " + why);
}
