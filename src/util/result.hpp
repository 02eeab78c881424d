#pragma once
// Every fallible call answers a value or one French error text.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orvalis {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

template <class... A>
Error failf(fmt::format_string<A...> f, A&&... a) {
    return Error(fmt::format(f, std::forward<A>(a)...));
}

// A caller's step in front of an inner error: "Backup MySQL : {}".
template <class T>
Result<T> with_step(Result<T> r, std::string_view step) {
    if (!r) return failf("{} : {}", step, r.error());
    return r;
}

}  // namespace orvalis
