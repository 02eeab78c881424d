#pragma once
// Protection of a small secret for the current user, in place of the system's user-scope data
// protection: AES-256-GCM under a random 32-byte key of this user, kept in a file only the user
// can read, created on first use. The protected form is Base64 (RFC 4648, section 4) of
// nonce (12 bytes) + ciphertext + tag (16 bytes).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvalis::platform {

inline constexpr const char* PROTECTION_KEY_FILE_NAME = "protection.key";

// `key_dir` holds the user's protection key (UserFolders::data_dir), checked along its path as the
// program's own folders are (private_dir). The key is a regular file of this user that no one else
// may read, never a link; it is created there on first use (folder 0700, file 0600), and made anew
// in place of one that is empty or cut short (such a key opens nothing) or that others may read or
// change (what it protected no longer opens: unprotect_secret answers none for it). The error is
// the description of the failure; for a key that only the user can remove (a link, another
// account's file) it says so.
Result<std::string> protect_secret(const Result<std::filesystem::path>& key_dir, std::string_view secret);

// The secret, when `stored` is the protected form of a UTF-8 text under this user's key; none
// otherwise (not Base64, another key, altered data, or not UTF-8; a key or a folder that does not
// pass the rules above). Never creates the key.
std::optional<std::string> unprotect_secret(const Result<std::filesystem::path>& key_dir, std::string_view stored);

// Standard Base64 with padding; decoding is strict (none when the text is not Base64).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvalis::platform
