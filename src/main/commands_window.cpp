// Page command that brings the main window back.
#include "main/commands.hpp"

namespace orvalis::commands {

Answer ouvrir_fenetre_principale(App& app) {
    show_main_window(app);
    co_return Json(nullptr);
}

}  // namespace orvalis::commands
