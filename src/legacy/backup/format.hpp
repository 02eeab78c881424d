#pragma once
// The encrypted backup file (OVDBKP01): magic, salt, nonce, code length (LE16), the practice code
// in clear, the AES-256-GCM ciphertext of the dump, the 16-byte tag. Argon2id derives the key
// from the code; the magic and the code are the associated data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace orvalis::backup {

inline constexpr std::string_view BACKUP_MAGIC = "OVDBKP01";
inline constexpr size_t BACKUP_SALT_LEN = 16;
inline constexpr size_t BACKUP_NONCE_LEN = 12;
inline constexpr size_t BACKUP_TAG_LEN = 16;
inline constexpr size_t BACKUP_KEY_LEN = 32;
inline constexpr size_t BACKUP_FIXED_HEAD = 38;  // magic, salt, nonce, code length
// The largest dump (and associated data) the format accepts.
inline constexpr std::uint64_t BACKUP_MAX_DATA = std::uint64_t{1} << 36;

struct KdfParams {
    std::uint32_t memory_kib = 19456;
    std::uint32_t passes = 2;
    std::uint32_t lanes = 1;
};
inline constexpr KdfParams BACKUP_KDF_PARAMS{};

using BackupKey = std::array<unsigned char, BACKUP_KEY_LEN>;
using Salt = std::array<unsigned char, BACKUP_SALT_LEN>;
using Nonce = std::array<unsigned char, BACKUP_NONCE_LEN>;
using Tag = std::array<unsigned char, BACKUP_TAG_LEN>;

struct BackupHeader {
    std::string code;
    Salt salt{};
    Nonce nonce{};
    size_t data_offset = 0;  // 38 + n
};

// Argon2id v0x13, 19,456 KiB, 2 passes, 1 lane, 32 bytes. Blocking, about 19 MiB.
Result<BackupKey> derive_backup_key(std::string_view code, const Salt& salt);

// Whole-image forms.
Result<std::string> encrypt_backup(std::string_view dump, std::string_view code);
Result<BackupHeader> parse_backup_header(std::string_view image);
// The dump, released only once the tag has verified.
Result<std::string> decrypt_backup(std::string_view image, std::string_view code);

// The header checks on the first bytes of a file of `total_size` bytes (`head` holds at least
// min(total_size, 38 + n) bytes, or all of them).
Result<BackupHeader> parse_backup_header_prefix(std::string_view head, std::uint64_t total_size);

// Streaming writer: the header first, then the ciphertext piece by piece, then the tag.
class BackupEncryptor {
public:
    // Draws salt and nonce, derives the key, checks the code's length.
    static Result<BackupEncryptor> start(std::string_view code);
    BackupEncryptor(BackupEncryptor&&) noexcept;
    BackupEncryptor& operator=(BackupEncryptor&&) noexcept;
    ~BackupEncryptor();

    const std::string& header() const { return header_; }  // the file's first 38 + n bytes
    // Appends the ciphertext of `plain` to `out`.
    Result<void> update(std::string_view plain, std::string& out);
    // The tag, to be written last.
    Result<Tag> finish();

private:
    struct Ctx;
    BackupEncryptor();
    std::unique_ptr<Ctx> ctx_;
    std::string header_;
    std::uint64_t total_ = 0;
};

// Streaming reader. Plaintext handed out by update() is NOT authenticated until finish() answers
// success: a caller that must not act on unverified data runs a verify pass first.
class BackupDecryptor {
public:
    // `data_len` = ciphertext length (the file's size minus header and tag).
    static Result<BackupDecryptor> start(const BackupHeader& h, std::string_view code, std::uint64_t data_len);
    BackupDecryptor(BackupDecryptor&&) noexcept;
    BackupDecryptor& operator=(BackupDecryptor&&) noexcept;
    ~BackupDecryptor();

    Result<void> update(std::string_view cipher, std::string& out);
    // Checks the tag (constant time); the decryption text on failure.
    Result<void> finish(const Tag& tag);

private:
    struct Ctx;
    BackupDecryptor();
    std::unique_ptr<Ctx> ctx_;
};

// A backup file held open with its header decoded; later reads go through `fd`, never the path
// again.
struct BackupFile {
    file::UniqueFd fd;
    std::uint64_t size = 0;
    BackupHeader header;

    std::uint64_t data_len() const { return size - header.data_offset - BACKUP_TAG_LEN; }
};

// How a caller words a failure to open or read the file (the system's text, or its own text for
// a file that ends early); the header's own texts are answered as they are.
struct BackupReadTexts {
    std::string_view short_read;
    std::function<std::string(const std::string& cause)> read_failure;
};

// Opens `file` and decodes its header.
Result<BackupFile> open_backup_file(const std::filesystem::path& file, const BackupReadTexts& texts);
// Reads exactly `len` bytes at `off`.
Result<void> read_backup_bytes(const BackupFile& f, char* buf, size_t len, std::uint64_t off,
                               const BackupReadTexts& texts);

// File forms for restores, in bounded memory.
Result<BackupHeader> read_backup_header_file(const std::filesystem::path& file);
// Decrypts the whole file without keeping anything: success = right code and intact file.
Result<void> verify_backup_file(const std::filesystem::path& file, std::string_view code);
// Hands the plaintext to `sink` piece by piece, then checks the tag. The pieces are unverified
// until this answers success; an error from `sink` ends the pass and is answered as is.
using PlainSink = std::function<Result<void>(std::string_view piece)>;
Result<void> decrypt_backup_file(const std::filesystem::path& file, std::string_view code, const PlainSink& sink);

inline constexpr const char* DECRYPT_FAILED_TEXT =
    "Déchiffrement impossible : code cabinet incorrect ou fichier corrompu.";

}  // namespace orvalis::backup
