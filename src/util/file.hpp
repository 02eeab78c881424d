#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvalis::file {

// Whole file as bytes; the error is the system's description.
Result<std::string> read_all(const std::filesystem::path& p);

// Replaces `p` atomically: a temporary file beside it, written, flushed to disk, then renamed over
// `p`, so that no reader ever sees a half-written file. The error is the system's description.
Result<void> write_atomic(const std::filesystem::path& p, std::string_view bytes);

// Description of the current errno, as the platform words it.
std::string errno_text(int err);

}  // namespace orvalis::file
