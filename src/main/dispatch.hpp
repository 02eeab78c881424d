#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "main/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis {

// Completes the page's call, exactly once: compact JSON text on success, the error text otherwise.
using Reply = std::function<void(Result<std::string>)>;

struct CommandEntry;

// The table entry of a command name: exact, byte for byte; null when not a command.
const CommandEntry* find_command(std::string_view name);
std::string_view command_name(const CommandEntry& e);

// Takes the call when `name` is a command: starts it as a detached task and answers true at once.
// Answers false otherwise, without calling `reply`; the shell then answers
// command_not_found_text(name).
bool dispatch_command(App& app, std::string_view name, Json args, Reply reply);

std::string command_not_found_text(std::string_view name);

}  // namespace orvalis
