#pragma once
// The address-opening plug-in: hands an address to the system's default application.
#include <string_view>

#include "util/result.hpp"

namespace orvalis::shell::gtk {

// Opens an http, https, mailto or tel address with the system's default application; any other
// address is refused.
Result<void> open_address(std::string_view uri);

}  // namespace orvalis::shell::gtk
