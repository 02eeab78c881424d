#include "shell/gtk/address_opener.hpp"

#include <gio/gio.h>

#include <string>

#include "shell/gtk/gobject.hpp"
#include "shell/gtk/origin.hpp"

namespace orvalis::shell::gtk {

Result<void> open_address(std::string_view uri) {
    if (!openable_address(uri)) return failf("Adresse refusée : {}", uri);
    const std::string text(uri);
    GErrorOwner err;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, err.out()))
        return failf("Ouverture de {} : {}", text, error_message(err, "échec"));
    return {};
}

}  // namespace orvalis::shell::gtk
