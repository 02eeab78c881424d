#include "platform/secret.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "platform/user_folders.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace orvalis::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// What the key file holds: nothing yet, a key, a file of the user that cannot be one (empty or
// cut short), or the user's key that other accounts may have read or changed: it opens nothing,
// since what it would open may be theirs.
struct KeyFile {
    enum class State { Absent, Invalid, Exposed, Valid } state = State::Absent;
    Key key{};
};

// Reads the key through its own descriptor, only from a regular file of this user, never through
// a link. Its type and owner are known before it is opened: a FIFO, a socket or a device there is
// never opened. The error says why the file is refused, and what the user can do when nothing
// else will change it.
Result<KeyFile> read_key(const std::filesystem::path& path) {
    const std::string shown = path.string();
    struct stat st {};
    const file::UniqueFd named = file::look_at(AT_FDCWD, path.c_str(), st);
    if (!named) {
        if (errno == ENOENT) return KeyFile{};
        return failf("{} : {}", shown, file::errno_text(errno));
    }
    if (S_ISLNK(st.st_mode))
        return failf(
            "{} est un lien, pas une clé de protection : supprimez ce lien pour qu'une nouvelle clé soit "
            "créée.",
            shown);
    if (S_ISDIR(st.st_mode)) return failf("{} : {}", shown, file::errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return failf("{} : {}", shown, file::NOT_REGULAR_FILE_TEXT);
    if (st.st_uid != ::geteuid())
        return failf(
            "{} appartient à un autre utilisateur : supprimez ce fichier pour qu'une nouvelle clé soit "
            "créée.",
            shown);
    KeyFile found;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        found.state = KeyFile::State::Exposed;
        return found;
    }
    // Opened through the descriptor looked at: that very file, whatever the name holds now.
    const file::UniqueFd fd = file::open_looked_at(named);
    if (!fd) return failf("{} : {}", shown, file::errno_text(errno));
    std::array<char, kKeySize + 1> bytes{};
    auto n = file::pread_full(fd.get(), bytes.data(), bytes.size(), 0);
    if (!n) return failf("{} : {}", shown, n.error());
    if (*n != kKeySize) {
        found.state = KeyFile::State::Invalid;
        return found;
    }
    found.state = KeyFile::State::Valid;
    std::copy_n(bytes.begin(), kKeySize, found.key.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return found;
}

// Writes a new key under `path` in the folder `dir`: linked in where there is none, so that a key
// made meanwhile is never replaced; renamed over an invalid one.
Result<Key> write_new_key(const std::filesystem::path& dir, const std::filesystem::path& path, bool replace) {
    Key k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return fail("générateur aléatoire indisponible");
    const auto tmp = dir / fmt::format(".{}.{}.tmp", PROTECTION_KEY_FILE_NAME, ::getpid());
    // What an earlier run of this pid left; none, as a rule. One that stays makes the open below
    // fail, and that failure is the one reported.
    (void)::unlink(tmp.c_str());
    file::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failf("{} : {}", tmp.string(), file::errno_text(errno));
    auto written = file::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    if (written && ::fsync(fd.get()) != 0) written = fail(file::errno_text(errno));
    fd.reset();
    // A temporary that stays is never read as the key, and the next write removes it.
    if (!written) {
        (void)::unlink(tmp.c_str());
        return failf("{} : {}", tmp.string(), written.error());
    }
    const int placed = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    (void)::unlink(tmp.c_str());
    if (placed != 0) {
        if (err != EEXIST) return failf("{} : {}", path.string(), file::errno_text(err));
        auto other = read_key(path);
        if (!other) return fail(other.error());
        if (other->state != KeyFile::State::Valid) return failf("{} : clé de protection introuvable", path.string());
        return other->key;
    }
    if (const file::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
    return k;
}

// The user's key in the checked folder `dir`: the one there, else a new one. An invalid one (empty
// or cut short) opens nothing, and an exposed one is not trusted to open anything: either is
// replaced. What was protected under an exposed key (an update key saved before its mode changed)
// then never opens again, and reads as the key in clear until the user enters it anew. Made under
// a lock on the folder, so that two runs never make two keys.
Result<Key> usable_key(const std::filesystem::path& dir) {
    const auto path = dir / PROTECTION_KEY_FILE_NAME;
    auto found = read_key(path);
    if (!found) return fail(found.error());
    if (found->state == KeyFile::State::Valid) return found->key;
    const file::UniqueFd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock) return failf("{} : {}", dir.string(), file::errno_text(errno));
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return failf("{} : {}", dir.string(), file::errno_text(errno));
    found = read_key(path);
    if (!found) return fail(found.error());
    if (found->state == KeyFile::State::Valid) return found->key;
    return write_new_key(dir, path, found->state != KeyFile::State::Absent);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (c == '=') {
            if (i + 2 < text.size()) return std::nullopt;  // padding only in the last two places
            ++pad;
        } else if (!alpha || pad > 0) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    if (text.empty()) return out;
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

Result<std::string> protect_secret(const Result<std::filesystem::path>& key_dir, std::string_view secret) {
    if (!key_dir) return failf("dossier de la clé de protection introuvable : {}", key_dir.error());
    if (auto d = private_dir(*key_dir); !d) return failf("dossier de la clé de protection : {}", d.error());
    auto made = usable_key(*key_dir);
    if (!made) return fail(made.error());
    const Key key = *made;

    std::string out(kNonceSize + secret.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    auto* cipher = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail("générateur aléatoire indisponible");
    const openssl::CipherCtx owner(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* const ctx = owner.get();
    int len = 0, fin = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                    EVP_EncryptUpdate(ctx, cipher, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                      static_cast<int>(secret.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, cipher + len, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                        cipher + secret.size()) == 1;
    if (!ok) return fail("chiffrement AES-256-GCM impossible");
    return base64_encode(out);
}

std::optional<std::string> unprotect_secret(const Result<std::filesystem::path>& key_dir, std::string_view stored) {
    if (!key_dir) return std::nullopt;
    auto data = base64_decode(stored);
    if (!data || data->size() < kNonceSize + kTagSize) return std::nullopt;
    // Opened only with a key that passes, in a folder that passes; nothing is made.
    if (auto there = private_dir_exists(*key_dir); !there || !*there) return std::nullopt;
    auto key = read_key(*key_dir / PROTECTION_KEY_FILE_NAME);
    if (!key || key->state != KeyFile::State::Valid) return std::nullopt;

    const auto* nonce = reinterpret_cast<const unsigned char*>(data->data());
    const auto* cipher = nonce + kNonceSize;
    const size_t cipher_len = data->size() - kNonceSize - kTagSize;
    std::string plain(cipher_len, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char tag[kTagSize];
    std::copy(cipher + cipher_len, cipher + cipher_len + kTagSize, tag);
    const openssl::CipherCtx owner(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* const ctx = owner.get();
    int len = 0, fin = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx, out, &len, cipher, static_cast<int>(cipher_len)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
    if (!ok) return std::nullopt;
    if (!text::is_valid_utf8(plain)) return std::nullopt;
    return plain;
}

}  // namespace orvalis::platform
