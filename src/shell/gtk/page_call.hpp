#pragma once
// A call of a program page's window.orvalis.invoke(name, args), as the bridge hands it over.
#include <functional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::shell::gtk {

// Completes one call of a page, exactly once, from any thread: compact JSON text or the error text.
using InvokeReply = std::function<void(Result<std::string>)>;

// Takes one call of a page; must complete `reply`.
using InvokeFn = std::function<void(std::string name, Json args, InvokeReply reply)>;

}  // namespace orvalis::shell::gtk
