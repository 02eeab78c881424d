#include "platform/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace orvalis::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Reads the key file: the key, none when it does not exist, or an error.
Result<std::optional<Key>> read_key(const std::filesystem::path& path) {
    if (const file::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)); !probe) {
        if (errno == ENOENT) return std::optional<Key>();
        return failf("{} : {}", path.string(), file::errno_text(errno));
    }
    auto bytes = file::read_small_file(path);
    if (!bytes) return failf("{} : {}", path.string(), bytes.error());
    if (bytes->size() != kKeySize) return failf("{} : clé de protection invalide", path.string());
    Key k;
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return std::optional<Key>(k);
}

// Creates the key without ever replacing one made at the same time by another process: the new
// key is written to a private temporary file and linked under the final name.
Result<Key> create_key(const std::filesystem::path& dir, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failf("{} : {}", dir.string(), file::errno_text(errno));
    Key k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return fail("générateur aléatoire indisponible");
    const auto tmp = dir / fmt::format(".{}.{}.tmp", PROTECTION_KEY_FILE_NAME, ::getpid());
    ::unlink(tmp.c_str());
    file::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return failf("{} : {}", tmp.string(), file::errno_text(errno));
    auto written = file::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    if (written && ::fsync(fd.get()) != 0) written = fail(file::errno_text(errno));
    fd.reset();
    if (!written) {
        ::unlink(tmp.c_str());
        return failf("{} : {}", tmp.string(), written.error());
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int lerr = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        if (lerr != EEXIST) return failf("{} : {}", path.string(), file::errno_text(lerr));
        auto other = read_key(path);
        if (!other) return fail(other.error());
        if (!*other) return failf("{} : clé de protection introuvable", path.string());
        return **other;
    }
    return k;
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
    const auto path = *key_dir / PROTECTION_KEY_FILE_NAME;
    auto existing = read_key(path);
    if (!existing) return fail(existing.error());
    Key key;
    if (*existing) {
        key = **existing;
    } else {
        auto made = create_key(*key_dir, path);
        if (!made) return fail(made.error());
        key = *made;
    }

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
    auto key = read_key(*key_dir / PROTECTION_KEY_FILE_NAME);
    if (!key || !*key) return std::nullopt;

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
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, (**key).data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx, out, &len, cipher, static_cast<int>(cipher_len)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
    if (!ok) return std::nullopt;
    if (!text::is_valid_utf8(plain)) return std::nullopt;
    return plain;
}

}  // namespace orvalis::platform
