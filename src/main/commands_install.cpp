// Page command of the update installation.
#include "main/commands.hpp"

namespace orvalis::commands {

Answer update_installer(App&, std::string, std::string) {
    co_return not_available("update_installer");
}

}  // namespace orvalis::commands
