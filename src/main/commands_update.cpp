// Page commands of the update configuration and check.
#include <chrono>

#include "legacy/backup/mysql_tools.hpp"
#include "main/commands.hpp"
#include "updater/api/records.hpp"
#include "updater/api/requests.hpp"
#include "updater/api/update_config.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvalis::commands {
namespace {

// The words of a practice-code read that did not complete.
constexpr const char* CODE_CANCELLED_TEXT = "Tâche annulée";

// The check signed with `key`, then the server's record.
asio::awaitable<Result<updater::CheckUpdateResponse>> check_with(App& app, const std::string& code,
                                                                 const std::string& key) {
    const updater::ClientEnv env{app.rt, app.update.ca_file};
    const updater::UpdateClientParams params{app.update.server_url, code, key, app.update.token, APP_VERSION};
    auto check = updater::check_update(env, params);
    co_return co_await std::move(check);
}

std::string now_rfc3339() { return timefmt::rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace

Answer update_etat_configuration(App& app) {
    auto dir = platform::resolve_config_dir(app.folders);
    if (!dir) co_return fail(dir.error());
    // Apart: the read's own error is a field of the answer, a read that did not complete fails it.
    auto read = [db = backup::DbSession(backup::make_db_env(app.inst))] { return backup::read_code_app(db); };
    auto reading = runtime::run_blocking(app.rt, std::move(read));
    auto code = co_await std::move(reading);
    if (!code) co_return fail(runtime::cancelled_text(CODE_CANCELLED_TEXT, code.error()));
    auto cfg = updater::load_update_config(*dir, app.folders.data_dir);
    if (!cfg) co_return fail(cfg.error());
    Json state = Json::object();
    state["configure"] = cfg->has_value();
    state["code_app_erreur"] = code->has_value() ? Json(nullptr) : Json(code->error());
    co_return state;
}

Answer update_configurer(App& app, std::string secret_key) {
    const std::string key(text::trim(secret_key));
    if (key.empty()) co_return fail("La clé de mise à jour est requise.");
    auto reading = backup::read_code_app_task(app.rt, backup::make_db_env(app.inst), CODE_CANCELLED_TEXT);
    auto code = co_await std::move(reading);
    if (!code) co_return fail(code.error());
    // The key is stored only once the server has accepted a check signed with it.
    auto checking = check_with(app, *code, key);
    auto checked = co_await std::move(checking);
    if (!checked) co_return fail(checked.error());
    auto dir = platform::resolve_config_dir(app.folders);
    if (!dir) co_return fail(dir.error());
    auto saved = updater::save_update_config(*dir, updater::UpdateConfig{key, now_rfc3339()}, app.folders.data_dir);
    if (!saved) co_return fail(saved.error());
    co_return updater::check_update_response_json(*checked);
}

Answer update_verifier(App& app) {
    auto dir = platform::resolve_config_dir(app.folders);
    if (!dir) co_return fail(dir.error());
    auto cfg = updater::load_update_config(*dir, app.folders.data_dir);
    if (!cfg) co_return fail(cfg.error());
    if (!*cfg) co_return fail("Mises à jour pas encore configurées.");
    auto reading = backup::read_code_app_task(app.rt, backup::make_db_env(app.inst), CODE_CANCELLED_TEXT);
    auto code = co_await std::move(reading);
    if (!code) co_return fail(code.error());
    auto checking = check_with(app, *code, (*cfg)->secret_key);
    auto checked = co_await std::move(checking);
    if (!checked) co_return fail(checked.error());
    // A failed save does not hide the check's answer.
    (*cfg)->last_check = now_rfc3339();
    (void)updater::save_update_config(*dir, **cfg, app.folders.data_dir);
    co_return updater::check_update_response_json(*checked);
}

}  // namespace orvalis::commands
