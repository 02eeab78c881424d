#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace orvalis::file {

// Whole file as bytes; the error is the system's description.
Result<std::string> read_all(const std::filesystem::path& p);

// Far above any real settings or configuration file.
inline constexpr size_t SMALL_FILE_LIMIT = size_t{1} << 20;

// Why a file that must be a regular file is refused.
inline constexpr std::string_view NOT_REGULAR_FILE_TEXT =
    "ce n'est pas un fichier ordinaire (tube, périphérique ou socket)";

// A regular file (a link to one is followed) opened for reading. Its type is known before it is
// opened: a FIFO, a device or a socket in its place is never opened, so nothing waits for a
// writer, no driver acts (a link to /dev/ptmx allocates no terminal), and each gets
// NOT_REGULAR_FILE_TEXT. The error is the cause, for the caller's step text.
Result<UniqueFd> open_regular_file(const std::filesystem::path& p);

// The no-follow form, in two steps so that the caller judges the file before it is opened. First
// the entry `name` of the folder `dir_fd` (AT_FDCWD: `name` is a path) as a path descriptor, a
// link not followed (seen as the link it is), with what it is and whose in `st`; it stays that
// entry whatever its name holds later. Then, once the caller has seen a regular file there, that
// very file opened for reading through the path descriptor: a FIFO or a device is never opened
// this way, so nothing waits for a writer and no driver acts. As the system calls they make:
// an empty descriptor on failure, errno saying why (the callers tell a missing or unreadable
// file apart).
UniqueFd look_at(int dir_fd, const char* name, struct stat& st);
UniqueFd open_looked_at(const UniqueFd& named);

// A small file read whole through open_regular_file, refused beyond `limit` bytes. The error is
// the cause, for the caller's step text.
Result<std::string> read_small_file(const std::filesystem::path& p, size_t limit = SMALL_FILE_LIMIT);

// Whether a file of that owner may be trusted: root's or the running user's (no other account
// can change or re-point what they own).
bool trusted_owner(uid_t uid);

// What a walk through links asks of what a link leads to.
enum class LinkTargets {
    Trusted,  // root's or the running user's too: a file of the installation that the program writes
    Any,      // anything: a walk that lists, or that writes only below folders it checks itself
};

// Where a path really leads: the folder that holds its last name, opened, and that name there (the
// file itself may be missing). Every link on the way, the last name's own included, is followed
// only when root or the running user owns it (and, with LinkTargets::Trusted, owns what it leads
// to), at most 40 of them; otherwise nothing is answered but the reason, for the caller's step
// text.
struct PlacedFile {
    UniqueFd folder;   // a path descriptor of the folder
    std::string name;  // the file's name in it ("." when the path ends in a folder reached by "." or "..")
    UniqueFd file;     // a path descriptor of the file found there (none when it is missing)
    // The name in the folder's descriptor, for the path-based calls: whatever is renamed on the
    // way, it names that folder.
    std::filesystem::path path() const;
    // The file found, through its descriptor: that very file, whatever the name holds now.
    std::filesystem::path found() const;
};

// `p` from /, for a file of the installation that the program writes (LinkTargets::Trusted by
// default); a path that ends in a folder ("/", ".", "..") is refused.
Result<PlacedFile> place_through_trusted_links(const std::filesystem::path& p,
                                               LinkTargets targets = LinkTargets::Trusted);

// `p` from the folder open at `from` (an absolute path, or a link's absolute target, from /),
// `from_shown` that folder's path for the texts. Each name is opened from the folder above it
// without following a link and checked through its own descriptor, so that nothing renamed
// meanwhile leads elsewhere; ".." is the real parent of the folder reached, above `from` too.
Result<PlacedFile> place_from(int from, std::string_view from_shown, const std::filesystem::path& p,
                              LinkTargets targets);

// Replaces `p` atomically: a temporary file beside it, written, flushed to disk, then renamed over
// `p`, so that no reader ever sees a half-written file. The new file, owned by the running user,
// takes nothing of the one it replaces: `mode` is its mode, less the umask (0600 for a file of the
// user's alone). The error is the system's description.
Result<void> write_atomic(const std::filesystem::path& p, std::string_view bytes, mode_t mode = 0644);

// Replaces the placed file the same way, in the folder checked, and the new file takes the mode, and
// the owner and group as far as permitted, of the file checked (read through `placed.file`, never
// through the name, which may lead elsewhere by now). With no file found, a new file of mode 0644.
Result<void> write_atomic(const PlacedFile& placed, std::string_view bytes);

// Description of the current errno, as the platform words it.
std::string errno_text(int err);

}  // namespace orvalis::file
