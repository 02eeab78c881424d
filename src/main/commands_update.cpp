// Page commands of the update configuration and check.
#include "main/commands.hpp"

namespace orvalis::commands {

Answer update_etat_configuration(App&) {
    co_return not_available("update_etat_configuration");
}

Answer update_configurer(App&, std::string) {
    co_return not_available("update_configurer");
}

Answer update_verifier(App&) {
    co_return not_available("update_verifier");
}

}  // namespace orvalis::commands
