#pragma once
// The embedded pages (web/ compiled into the program).
#include <optional>
#include <string_view>

namespace orvalis::pages {

// The bytes of an embedded file by its name ("index.html", "main.js", "style.css", "icon.png").
std::optional<std::string_view> find(std::string_view name);

}  // namespace orvalis::pages
