#pragma once
// The bridge object of the HTTP mode: the same `window.orvalis` that the desktop shell injects,
// forwarding invoke to POST /invoke and listen to the /events stream.
#include <string>
#include <string_view>

namespace orvalis::harness {

inline constexpr std::string_view BRIDGE_SCRIPT_NAME = "orvalis-bridge.js";

std::string_view bridge_script();

// index.html with the bridge script loaded just before main.js.
std::string with_bridge(std::string_view index_html);

}  // namespace orvalis::harness
