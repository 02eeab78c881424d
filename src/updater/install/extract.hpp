#pragma once
// Writes an update package (a ZIP archive) into the installation.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/installation.hpp"
#include "util/result.hpp"

namespace orvalis::install {

// An archive whose entries all lie under "htdocs/" (or "htdocs\") is extracted into the
// installation root, any other into the application folder. Entries whose names could leave the
// root are skipped, and so are entries that would reach outside the installation through a link
// of root's or the user's already in the tree. Another account's link is never followed, nor a
// link to another account's file or folder: an entry that could only be written through one fails
// the extraction. Folders are walked by descriptor
// from the root and each file is opened in the folder checked, never through a link, so nothing
// swapped meanwhile leads elsewhere; a FIFO, device or socket in a file's place is refused. Files
// are replaced; nothing is deleted. The package is read from its start through a descriptor of
// its own, so that the file whose digest was checked is the one extracted, whatever its path
// names meanwhile.
Result<void> extract_package_fd(int package_fd, const platform::Installation& inst);

// Whether an entry name is one that is never written: "..", absolute, rooted, or a drive prefix.
bool is_unsafe_entry_name(std::string_view name);

// Whether an entry name lies under the "htdocs" folder of the archive.
bool is_htdocs_entry(std::string_view name);

}  // namespace orvalis::install
