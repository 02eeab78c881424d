#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvalis::file {

// Whole file as bytes; the error is the system's description.
Result<std::string> read_all(const std::filesystem::path& p);

// Far above any real settings or configuration file.
inline constexpr size_t SMALL_FILE_LIMIT = size_t{1} << 20;

// Why a file that must be a regular file is refused.
inline constexpr std::string_view NOT_REGULAR_FILE_TEXT =
    "ce n'est pas un fichier ordinaire (tube, périphérique ou socket)";

// A small file read whole, only from a regular file (a link to one is followed): opened without
// blocking, so that a FIFO or a device never holds the caller, and refused beyond `limit` bytes.
// The error is the cause, for the caller's step text.
Result<std::string> read_small_file(const std::filesystem::path& p, size_t limit = SMALL_FILE_LIMIT);

// What a replacement takes over from the file it replaces.
enum class Keep {
    Nothing,       // a new file of the given mode (less the umask), owned by the running user
    ModeAndOwner,  // the replaced file's mode, and its owner and group as far as permitted
};

// Replaces `p` atomically: a temporary file beside it, written, flushed to disk, then renamed over
// `p`, so that no reader ever sees a half-written file. `mode` is the new file's mode when nothing
// is kept (0600 for a file of the user's alone). The error is the system's description.
Result<void> write_atomic(const std::filesystem::path& p, std::string_view bytes, Keep keep = Keep::Nothing,
                          mode_t mode = 0644);

// Description of the current errno, as the platform words it.
std::string errno_text(int err);

}  // namespace orvalis::file
