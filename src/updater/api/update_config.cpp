// update_config.json: the practice's update key (stored protected) and the last check's time.
#include <sys/stat.h>

#include <array>

#include "platform/secret.hpp"
#include "platform/user_folders.hpp"
#include "updater/api/strict_json.hpp"
#include "updater/api/update_config.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvalis::updater {
namespace {

// Positions in this list are what the record's accessors take below: 0 is the key, 1 the last
// check's time.
constexpr std::array<std::string_view, 2> kConfigMembers = {"secret_key", "last_check"};

}  // namespace

Result<UpdateConfig> parse_update_config(std::string_view text) {
    // The reader's error is passed on as it is; load_update_config puts the file's name in front
    // of it.
    auto rec = strict::read_record(text, kConfigMembers);
    if (!rec) return fail(rec.error());
    auto key = rec->text(0);
    if (!key) return fail(key.error());
    // The key must be text, while the last check's time may be missing and then stays unset.
    auto last = rec->opt_text(1);
    if (!last) return fail(last.error());
    return UpdateConfig{std::move(*key), std::move(*last)};
}

std::string format_update_config(const UpdateConfig& cfg) {
    Json j = Json::object();
    j["secret_key"] = cfg.secret_key;
    j["last_check"] = opt_json(cfg.last_check);
    // Indented by two spaces, non-ASCII characters written as they are, and invalid UTF-8 replaced
    // rather than thrown on.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<UpdateConfig>> load_update_config(const std::filesystem::path& config_dir,
                                                       const Result<std::filesystem::path>& key_dir) {
    const auto path = config_dir / UPDATE_CONFIG_FILE_NAME;
    // Read only from the user's own folder: a folder that others may change or re-point could
    // hand over a key of their choosing.
    auto there = platform::private_dir_exists(config_dir);
    if (!there) return failf("Lecture de update_config.json : {}", there.error());
    struct stat st;
    // A folder that is not there, or a file that stat cannot reach for any reason, means updates
    // are not configured: no error, an empty result.
    if (!*there || ::stat(path.c_str(), &st) != 0) return std::optional<UpdateConfig>();
    auto bytes = file::read_small_file(path);
    if (!bytes) return failf("Lecture de update_config.json : {}", bytes.error());
    // Checked before parsing, so a damaged file is reported as such and not as a JSON error.
    if (!text::is_valid_utf8(*bytes))
        return fail("Lecture de update_config.json : le contenu n'est pas du texte UTF-8 valide");
    auto cfg = parse_update_config(*bytes);
    if (!cfg) return failf("Format de update_config.json invalide : {}", cfg.error());
    // A value that does not open is the key in clear; the next save protects it.
    if (auto opened = platform::unprotect_secret(key_dir, cfg->secret_key)) cfg->secret_key = std::move(*opened);
    return std::optional<UpdateConfig>(std::move(*cfg));
}

Result<void> save_update_config(const std::filesystem::path& config_dir, const UpdateConfig& cfg,
                                const Result<std::filesystem::path>& key_dir) {
    // The folder is made private first, so the file is never written into a folder that others
    // share.
    if (auto dir = platform::private_dir(config_dir); !dir)
        return failf("Création du dossier de config : {}", dir.error());
    // Only the protected form ever reaches the disk; the caller's cfg keeps the key in clear.
    auto protected_key = platform::protect_secret(key_dir, cfg.secret_key);
    if (!protected_key) return failf("Sérialisation : {}", protected_key.error());
    const std::string text = format_update_config(UpdateConfig{*protected_key, cfg.last_check});
    // Mode 0600: only the owner may read or write the file.
    auto written = file::write_atomic(config_dir / UPDATE_CONFIG_FILE_NAME, text, 0600);
    if (!written) return failf("Écriture de update_config.json : {}", written.error());
    return {};
}

}  // namespace orvalis::updater
