// Page commands of the backups, the backup folder and the backup settings.
#include "main/commands.hpp"

namespace orvalis::commands {

Answer sauvegarder_bdd(App&) {
    co_return not_available("sauvegarder_bdd");
}

Answer lister_sauvegardes(App&) {
    co_return not_available("lister_sauvegardes");
}

Answer dossier_sauvegarde_defaut(App&) {
    co_return not_available("dossier_sauvegarde_defaut");
}

Answer choisir_dossier_sauvegarde(App&, std::optional<std::string>) {
    co_return not_available("choisir_dossier_sauvegarde");
}

Answer params_lire(App&) {
    co_return not_available("params_lire");
}

Answer params_sauvegarder(App&, const Json&) {
    co_return not_available("params_sauvegarder");
}

}  // namespace orvalis::commands
