/*
 * Checks how backup settings are read from JSON text, turned back into text, stored in and loaded
 * from a config folder, and resolved into a backup folder. Parsing accepts objects or positional
 * arrays and fills any missing field with the defaults. It rejects wrong types, bad numbers,
 * duplicate keys and NUL characters. File reads and writes add a fixed prefix to their errors and
 * refuse folders that other users may change.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "legacy/backup/params.hpp"
#include "util/file.hpp"

using namespace orvalis;
using namespace orvalis::backup;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Its defaults match those of ParamsConfig{} shown in FileText, so with(std::nullopt) equals the
// default configuration.
ParamsConfig with(std::optional<std::string> dir, bool enabled = false, std::string time = "19:00",
                  std::vector<std::uint8_t> days = {0, 1, 2, 3, 4}) {
    return ParamsConfig{std::move(dir), ScheduleConfig{enabled, std::move(time), std::move(days)}};
}

}  // namespace

TEST(Params, AcceptedTexts) {
    // A top-level array is read by position as [backup_dir, schedule], and a schedule array as
    // [enabled, time, days]. Shorter arrays keep the defaults. Unknown keys are ignored. Days are
    // not limited to a week, so 255 passes, and -0 reads as 0. A blank backup_dir is kept as
    // written.
    const std::pair<const char*, ParamsConfig> cases[] = {
        {"{}", with(std::nullopt)},
        {" \t\r\n{} \n", with(std::nullopt)},
        {"[]", with(std::nullopt)},
        {R"({"schedule":{"enabled":true}})", with(std::nullopt, true)},
        {R"({"backup_dir":null,"schedule":{"enabled":false,"time":"7h","days":[]}})",
         with(std::nullopt, false, "7h", {})},
        {R"({"backup_dir":"D:\\Sauv","extra":{"a":[1,{"b":null}]},"schedule":{"days":[6,7,255],"x":1}})",
         with("D:\\Sauv", false, "19:00", {6, 7, 255})},
        {R"(["/srv/b"])", with("/srv/b")},
        {R"([null,[true,"08:30",[1,1,0]]])", with(std::nullopt, true, "08:30", {1, 1, 0})},
        {R"({"schedule":[true]})", with(std::nullopt, true)},
        {R"({"backup_dir":"  "})", with("  ")},
        {R"({"schedule":{"days":[-0, 0]}})", with(std::nullopt, false, "19:00", {0, 0})},
        {R"({"backup_dir":"é😀"})", with("é😀")},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_params(text);
        // ASSERT returns from the whole test, so the cases after the first failure are not run.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

// Each case checks only that the message contains the given part. A BOM, trailing text, an array
// longer than its fields, a duplicate key even inside an ignored object, and days that are not
// whole numbers from 0 to 255 (1.0 included) are all rejected.
TEST(Params, Faults) {
    // The fault's text and what it must name.
    const std::pair<const char*, const char*> cases[] = {
        {"", "line 1"},
        {"null", "struct ParamsConfig"},
        {"\"x\"", "struct ParamsConfig"},
        {"5", "struct ParamsConfig"},
        {"\xEF\xBB\xBF{}", "ligne 1, colonne 1"},
        {"{} x", "line 1"},
        {"{}{}", "line 1"},
        {R"({"schedule":null})", "struct ScheduleConfig"},
        {R"({"schedule":"x"})", "struct ScheduleConfig"},
        {R"({"schedule":{"enabled":null}})", "booléen"},
        {R"({"schedule":{"enabled":1}})", "booléen"},
        {R"({"schedule":{"time":null}})", "chaîne"},
        {R"({"schedule":{"days":null}})", "tableau"},
        {R"({"schedule":{"days":[256]}})", "256"},
        {R"({"schedule":{"days":[-1]}})", "-1"},
        {R"({"schedule":{"days":[1.5]}})", "1.5"},
        {R"({"schedule":{"days":[1.0]}})", "1.0"},
        {R"({"schedule":{"days":[null]}})", "0 à 255"},
        {R"({"backup_dir":5})", "backup_dir"},
        {R"({"backup_dir":{}})", "chaîne ou null"},
        {R"(["a",{},3])", "struct ParamsConfig"},
        {R"([null,[true,"x",[],4]])", "struct ScheduleConfig"},
        {R"({"backup_dir":"a","backup_dir":"b"})", "backup_dir"},
        {R"({"schedule":{"enabled":true,"enabled":false}})", "enabled"},
        {R"({"autre":{"k":1,"k":2}})", "`k`"},
        {"{\n  \"schedule\": {\n    \"enabled\": null\n  }\n}", "ligne 3"},
        // The system would cut the path at the NUL.
        {R"({"backup_dir":"/x\u0000y"})", "backup_dir : un chemin ne peut pas contenir de caractère nul"},
        {R"(["\u0000"])", "caractère nul"},
    };
    for (const auto& [text, part] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_params(text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
    }
}

TEST(Params, FileText) {
    const std::string defaults =
        "{\n  \"backup_dir\": null,\n  \"schedule\": {\n    \"enabled\": false,\n    \"time\": \"19:00\",\n"
        "    \"days\": [\n      0,\n      1,\n      2,\n      3,\n      4\n    ]\n  }\n}";
    // The text uses two-space indents, puts each day on its own line and has no final newline, so
    // its 13 newlines make 14 lines.
    EXPECT_EQ(params_file_text(ParamsConfig{}).value(), defaults);
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), '\n') + 1, 14);
    // Backslashes and quotes in the path are escaped in the output.
    EXPECT_EQ(params_file_text(with("C:\\a \"b\"", true, "08:00", {})).value(),
              "{\n  \"backup_dir\": \"C:\\\\a \\\"b\\\"\",\n  \"schedule\": {\n    \"enabled\": true,\n"
              "    \"time\": \"08:00\",\n    \"days\": []\n  }\n}");
    EXPECT_EQ(to_compact(params_to_json(ParamsConfig{})),
              R"({"backup_dir":null,"schedule":{"enabled":false,"time":"19:00","days":[0,1,2,3,4]}})");
    // A path holding an invalid UTF-8 byte fails to serialize rather than producing bad JSON.
    EXPECT_FALSE(params_file_text(with(std::string("\xff"))));
}

TEST(Params, ReadAndWriteFiles) {
    TempDir t;
    // A folder with no params.json gives the defaults instead of an error.
    EXPECT_EQ(read_params(t / "absent").value(), ParamsConfig{});

    const auto cfg = with(" /srv/sauvegardes", true, "12:15", {5, 6});
    // Missing parent folders are created.
    ASSERT_TRUE(write_params(t / "a" / "b", cfg));
    EXPECT_EQ(read_params(t / "a" / "b").value(), cfg);
    // Only params.json remains after the write.
    EXPECT_EQ(test_support::count_entries(t / "a" / "b"), 1u);  // no temporary file left

    // Invalid UTF-8 in the file fails at reading, with the reading prefix rather than the format
    // one.
    write_file(t / "bad" / "params.json", "{\"backup_dir\":\"\xff\"}");
    EXPECT_TRUE(read_params(t / "bad").error().starts_with("Lecture de params.json : "));
    fs::create_directories(t / "dir" / "params.json");
    EXPECT_TRUE(read_params(t / "dir").error().starts_with("Lecture de params.json : "));
    // Only a regular file, and within the bound: never a device, nor a file that never ends.
    fs::create_directories(t / "dev");
    // The link is followed, and its target, a device, is refused.
    fs::create_symlink("/dev/null", t / "dev" / "params.json");
    EXPECT_EQ(read_params(t / "dev").error(),
              "Lecture de params.json : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)");
    // The content is 1 << 20 bytes plus the JSON around it, so it passes the 1048576-byte bound.
    write_file(t / "large" / "params.json", "{\"backup_dir\":\"" + std::string(1 << 20, 'a') + "\"}");
    auto large = read_params(t / "large");
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "Lecture de params.json : fichier trop grand (plus de 1048576 octets)");
    write_file(t / "inv" / "params.json", "{\"schedule\":null}");
    // Well-formed JSON of the wrong shape gets the format prefix.
    EXPECT_TRUE(read_params(t / "inv").error().starts_with("Format de params.json invalide : "));

    // Here the config folder's path is a regular file: writing fails while creating the folder,
    // and reading falls back to the defaults.
    write_file(t / "file", "x");
    EXPECT_TRUE(write_params(t / "file", cfg).error().starts_with("Création du dossier de config : "));
    EXPECT_EQ(read_params(t / "file").value(), ParamsConfig{});  // no folder there: the defaults
    EXPECT_TRUE(write_params(t / "x", with(std::string("\xff"))).error().starts_with("Sérialisation : "));
}

TEST(Params, BackupFolder) {
    const auto inst = platform::make_installation("/opt/orvalis");
    platform::UserFolders docs{fs::path("/cfg"), fs::path("/home/u/Documents"), "/tmp", fs::path("/d")};
    platform::UserFolders no_docs = docs;
    no_docs.documents.reset();
    EXPECT_EQ(resolve_backup_dir(with(std::nullopt), docs, inst), "/home/u/Documents/Orvalis/backups");
    // A backup_dir made only of whitespace, including U+00A0, counts as absent. A non-blank one is
    // kept untrimmed.
    EXPECT_EQ(resolve_backup_dir(with(" \t\u00a0"), docs, inst), "/home/u/Documents/Orvalis/backups");
    EXPECT_EQ(resolve_backup_dir(with(" /srv/b "), docs, inst), " /srv/b ");
    // With no Documents folder, the default goes under the installation folder.
    EXPECT_EQ(resolve_backup_dir(with(""), no_docs, inst), "/opt/orvalis/backups");
    // The default folders are the program's own, checked along their paths; a chosen one is not.
    EXPECT_TRUE(resolve_backup_folder(with(std::nullopt), docs, inst).program_own);
    EXPECT_FALSE(resolve_backup_folder(with(" /srv/b "), docs, inst).program_own);
    EXPECT_TRUE(resolve_backup_folder(with(""), no_docs, inst).program_own);
}

TEST(Params, TheConfigurationFolderIsTheUsersAlone) {
    TempDir t;
    const fs::path config = t / "cfg" / "com.orvalis.manager";
    ASSERT_TRUE(write_params(config, with("/srv/b", true, "12:15", {1})));
    // write_params leaves the folder it creates and its parent readable by the owner alone, and
    // the file at 0600.
    EXPECT_EQ(fs::status(t / "cfg").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(config / "params.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A folder that others may change or re-point could choose where the backups go.
    fs::permissions(t / "cfg", fs::perms::all);
    const std::string why = "le dossier parent " + (t / "cfg").string() + " est modifiable par d'autres utilisateurs";
    EXPECT_EQ(read_params(config).error(), "Lecture de params.json : " + why);
    EXPECT_EQ(write_params(config, ParamsConfig{}).error(), "Création du dossier de config : " + why);
}
