// Page command of the update installation.
#include "main/commands.hpp"
#include "updater/install/install.hpp"

namespace orvalis::commands {

// Bundles the shell, runtime, installation, folders and update server settings for install_update;
// its error text is passed through unchanged, and its report is converted to JSON.
Answer update_installer(App& app, std::string version, std::string checksum_zip) {
    const install::InstallEnv env{
        app.shell, app.rt, app.inst, app.folders, app.update.server_url, app.update.token, app.update.ca_file};
    auto installing = install::install_update(env, std::move(version), std::move(checksum_zip));
    auto report = co_await std::move(installing);
    if (!report) co_return fail(report.error());
    co_return install::to_json(*report);
}

}  // namespace orvalis::commands
