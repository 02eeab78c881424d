// Page commands of the machine status, the network search, the web server and the logs.
#include "main/commands.hpp"

namespace orvalis::commands {

Answer initialiser(App&) {
    co_return not_available("initialiser");
}

Answer rafraichir_etat(App&) {
    co_return not_available("rafraichir_etat");
}

Answer scanner_serveurs(App&) {
    co_return not_available("scanner_serveurs");
}

Answer demarrer_serveur(App&) {
    co_return not_available("demarrer_serveur");
}

Answer arreter_serveur(App&) {
    co_return not_available("arreter_serveur");
}

Answer redemarrer_serveur(App&) {
    co_return not_available("redemarrer_serveur");
}

Answer verifier_port_conf(App&) {
    co_return not_available("verifier_port_conf");
}

Answer restaurer_port_conf(App&) {
    co_return not_available("restaurer_port_conf");
}

Answer scanner_logs(App&) {
    co_return not_available("scanner_logs");
}

Answer nettoyer_logs(App&) {
    co_return not_available("nettoyer_logs");
}

}  // namespace orvalis::commands
