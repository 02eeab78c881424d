#pragma once
// The 22 page commands. Each answers the JSON value of its record, or its error text. The
// dispatcher reads the arguments and hands them over typed.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "main/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::commands {

using Answer = asio::awaitable<Result<Json>>;

// Machine status, network search, web server, lighttpd.conf, logs (commands_server.cpp).
Answer initialiser(App& app);
Answer rafraichir_etat(App& app);
Answer scanner_serveurs(App& app);
Answer ouvrir_fenetre_principale(App& app);
Answer demarrer_serveur(App& app);
Answer arreter_serveur(App& app);
Answer redemarrer_serveur(App& app);
Answer verifier_port_conf(App& app);
Answer restaurer_port_conf(App& app);
Answer scanner_logs(App& app);
Answer nettoyer_logs(App& app);

// Backups, backup folder and settings (commands_backup.cpp).
Answer sauvegarder_bdd(App& app);
Answer lister_sauvegardes(App& app);
Answer dossier_sauvegarde_defaut(App& app);
Answer choisir_dossier_sauvegarde(App& app, std::optional<std::string> actuel);
Answer params_lire(App& app);
// `cfg` is the raw argument; the settings reading rule decides whether it is a valid record and
// answers the argument error (argument_error_text) when it is not.
Answer params_sauvegarder(App& app, const Json& cfg);

// Restore (commands_restore.cpp).
Answer restaurer_bdd(App& app, std::string fichier, std::optional<std::string> code_app_manuel);

// Update configuration and check (commands_update.cpp).
Answer update_etat_configuration(App& app);
Answer update_configurer(App& app, std::string secret_key);
Answer update_verifier(App& app);

// Update installation (commands_install.cpp).
Answer update_installer(App& app, std::string version, std::string checksum_zip);

// The shell's own error for an argument that is missing or of the wrong type.
std::string argument_error_text(std::string_view key, std::string_view command, std::string_view detail = {});

}  // namespace orvalis::commands
