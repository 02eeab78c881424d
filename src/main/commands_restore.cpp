// Page command of the database restore.
#include "main/commands.hpp"

namespace orvalis::commands {

Answer restaurer_bdd(App&, std::string, std::optional<std::string>) {
    co_return not_available("restaurer_bdd");
}

}  // namespace orvalis::commands
