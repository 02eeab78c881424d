#include "legacy/backup/format.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>

#include "util/text.hpp"
#include "util/file.hpp"
#include "util/openssl.hpp"

namespace orvalis::backup {
namespace {

constexpr const char* TOO_SHORT_TEXT = "Fichier de sauvegarde trop court ou corrompu.";
constexpr const char* BAD_MAGIC_TEXT = "Format de fichier non reconnu (en-tête OVDBKP01 manquant).";
constexpr const char* BAD_SIZE_TEXT = "Fichier de sauvegarde corrompu (taille incohérente).";
constexpr const char* BAD_CODE_TEXT = "Code cabinet du fichier illisible.";
constexpr size_t FILE_PIECE = 1 << 20;

std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "erreur du chiffrement AES-GCM";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Sets up AES-256-GCM with the key, nonce and associated data (magic then code).
Result<void> init_gcm(EVP_CIPHER_CTX* ctx, bool encrypt, const BackupKey& key, const Nonce& nonce,
                      std::string_view code) {
    if (!ctx) return fail(openssl_error());
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(BACKUP_NONCE_LEN), nullptr) != 1 ||
        init(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
        return fail(openssl_error());
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    int n = 0;
    if (update(ctx, nullptr, &n, bytes(BACKUP_MAGIC), static_cast<int>(BACKUP_MAGIC.size())) != 1 ||
        (!code.empty() && update(ctx, nullptr, &n, bytes(code), static_cast<int>(code.size())) != 1))
        return fail(openssl_error());
    return {};
}

// EVP takes int lengths: feed large inputs in pieces.
Result<void> cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    const size_t base = out.size();
    out.resize(base + in.size());
    size_t done = 0;
    while (done < in.size()) {
        const size_t piece = std::min<size_t>(in.size() - done, 1u << 30);
        int n = 0;
        if (update(ctx, reinterpret_cast<unsigned char*>(out.data()) + base + done, &n, bytes(in) + done,
                   static_cast<int>(piece)) != 1) {
            out.resize(base);
            return fail(openssl_error());
        }
        done += piece;
    }
    return {};
}

// This file's own callers answer the system's text as it is, and a file that ends early as one
// of incoherent size.
const BackupReadTexts PLAIN_TEXTS{BAD_SIZE_TEXT, [](const std::string& cause) { return cause; }};

}  // namespace

Result<BackupKey> derive_backup_key(std::string_view code, const Salt& salt) {
    BackupKey key{};
    static_assert(ARGON2_VERSION_NUMBER == ARGON2_VERSION_13);
    const int rc = argon2id_hash_raw(BACKUP_KDF_PARAMS.passes, BACKUP_KDF_PARAMS.memory_kib, BACKUP_KDF_PARAMS.lanes,
                                     code.data(), code.size(), salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return failf("Dérivation de clé impossible : {}", argon2_error_message(rc));
    return key;
}

struct BackupEncryptor::Ctx {
    openssl::CipherCtx c{EVP_CIPHER_CTX_new()};
};

BackupEncryptor::BackupEncryptor() = default;
BackupEncryptor::BackupEncryptor(BackupEncryptor&&) noexcept = default;
BackupEncryptor& BackupEncryptor::operator=(BackupEncryptor&&) noexcept = default;
BackupEncryptor::~BackupEncryptor() = default;

Result<BackupEncryptor> BackupEncryptor::start(std::string_view code) {
    Salt salt{};
    Nonce nonce{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return failf("Échec du chiffrement : {}", openssl_error());
    auto key = derive_backup_key(code, salt);
    if (!key) return fail(key.error());
    if (code.size() >= 65536) {
        OPENSSL_cleanse(key->data(), key->size());
        return fail("Code cabinet trop long.");
    }
    BackupEncryptor e;
    e.ctx_ = std::make_unique<Ctx>();
    auto r = init_gcm(e.ctx_->c.get(), true, *key, nonce, code);
    OPENSSL_cleanse(key->data(), key->size());
    if (!r) return failf("Échec du chiffrement : {}", r.error());
    e.header_.reserve(BACKUP_FIXED_HEAD + code.size());
    e.header_.append(BACKUP_MAGIC);
    e.header_.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    e.header_.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    e.header_.push_back(static_cast<char>(code.size() & 0xff));
    e.header_.push_back(static_cast<char>((code.size() >> 8) & 0xff));
    e.header_.append(code);
    return e;
}

Result<void> BackupEncryptor::update(std::string_view plain, std::string& out) {
    if (total_ + plain.size() > BACKUP_MAX_DATA)
        return fail("Échec du chiffrement : données au-delà de la limite d'AES-GCM (2^36 octets)");
    total_ += plain.size();
    if (auto r = cipher_update(ctx_->c.get(), true, plain, out); !r)
        return failf("Échec du chiffrement : {}", r.error());
    return {};
}

Result<Tag> BackupEncryptor::finish() {
    int n = 0;
    unsigned char rest[16];
    Tag tag{};
    if (EVP_EncryptFinal_ex(ctx_->c.get(), rest, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_->c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return failf("Échec du chiffrement : {}", openssl_error());
    return tag;
}

struct BackupDecryptor::Ctx {
    openssl::CipherCtx c{EVP_CIPHER_CTX_new()};
};

BackupDecryptor::BackupDecryptor() = default;
BackupDecryptor::BackupDecryptor(BackupDecryptor&&) noexcept = default;
BackupDecryptor& BackupDecryptor::operator=(BackupDecryptor&&) noexcept = default;
BackupDecryptor::~BackupDecryptor() = default;

Result<BackupDecryptor> BackupDecryptor::start(const BackupHeader& h, std::string_view code, std::uint64_t data_len) {
    auto key = derive_backup_key(code, h.salt);
    if (!key) return fail(key.error());
    if (data_len > BACKUP_MAX_DATA + BACKUP_TAG_LEN || code.size() + BACKUP_MAGIC.size() > BACKUP_MAX_DATA) {
        OPENSSL_cleanse(key->data(), key->size());
        return fail(DECRYPT_FAILED_TEXT);
    }
    BackupDecryptor d;
    d.ctx_ = std::make_unique<Ctx>();
    auto r = init_gcm(d.ctx_->c.get(), false, *key, h.nonce, code);
    OPENSSL_cleanse(key->data(), key->size());
    if (!r) return fail(DECRYPT_FAILED_TEXT);
    return d;
}

Result<void> BackupDecryptor::update(std::string_view cipher, std::string& out) {
    if (auto r = cipher_update(ctx_->c.get(), false, cipher, out); !r) return fail(DECRYPT_FAILED_TEXT);
    return {};
}

Result<void> BackupDecryptor::finish(const Tag& tag) {
    Tag t = tag;
    unsigned char rest[16];
    int n = 0;
    // OpenSSL compares the tag in constant time.
    if (EVP_CIPHER_CTX_ctrl(ctx_->c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), t.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_->c.get(), rest, &n) != 1) {
        ERR_clear_error();
        return fail(DECRYPT_FAILED_TEXT);
    }
    return {};
}

Result<std::string> encrypt_backup(std::string_view dump, std::string_view code) {
    auto enc = BackupEncryptor::start(code);
    if (!enc) return fail(enc.error());
    std::string image;
    image.reserve(enc->header().size() + dump.size() + BACKUP_TAG_LEN);
    image = enc->header();
    if (auto r = enc->update(dump, image); !r) return fail(r.error());
    auto tag = enc->finish();
    if (!tag) return fail(tag.error());
    image.append(reinterpret_cast<const char*>(tag->data()), tag->size());
    return image;
}

Result<BackupHeader> parse_backup_header_prefix(std::string_view head, std::uint64_t total_size) {
    if (total_size < BACKUP_FIXED_HEAD || head.size() < BACKUP_FIXED_HEAD) return fail(TOO_SHORT_TEXT);
    if (head.substr(0, BACKUP_MAGIC.size()) != BACKUP_MAGIC) return fail(BAD_MAGIC_TEXT);
    const size_t n = static_cast<unsigned char>(head[36]) |
                     (static_cast<size_t>(static_cast<unsigned char>(head[37])) << 8);
    if (total_size < n + BACKUP_FIXED_HEAD + BACKUP_TAG_LEN || head.size() < BACKUP_FIXED_HEAD + n)
        return fail(BAD_SIZE_TEXT);
    const std::string_view code = head.substr(BACKUP_FIXED_HEAD, n);
    if (!text::is_valid_utf8(code)) return fail(BAD_CODE_TEXT);
    BackupHeader h;
    h.code = std::string(code);
    std::memcpy(h.salt.data(), head.data() + 8, BACKUP_SALT_LEN);
    std::memcpy(h.nonce.data(), head.data() + 24, BACKUP_NONCE_LEN);
    h.data_offset = BACKUP_FIXED_HEAD + n;
    return h;
}

Result<BackupHeader> parse_backup_header(std::string_view image) {
    return parse_backup_header_prefix(image, image.size());
}

Result<std::string> decrypt_backup(std::string_view image, std::string_view code) {
    auto h = parse_backup_header(image);
    if (!h) return fail(h.error());
    const std::string_view rest = image.substr(h->data_offset);
    if (rest.size() < BACKUP_TAG_LEN) {
        // Cannot happen after the header checks, kept with the key derivation's order of texts.
        if (auto key = derive_backup_key(code, h->salt); !key) return fail(key.error());
        return fail(DECRYPT_FAILED_TEXT);
    }
    const std::string_view cipher = rest.substr(0, rest.size() - BACKUP_TAG_LEN);
    Tag tag{};
    std::memcpy(tag.data(), rest.data() + cipher.size(), BACKUP_TAG_LEN);
    auto dec = BackupDecryptor::start(*h, code, cipher.size());
    if (!dec) return fail(dec.error());
    std::string plain;
    if (auto r = dec->update(cipher, plain); !r) return fail(r.error());
    if (auto r = dec->finish(tag); !r) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(r.error());
    }
    return plain;
}

Result<void> read_backup_bytes(const BackupFile& f, char* buf, size_t len, std::uint64_t off,
                               const BackupReadTexts& texts) {
    auto n = file::pread_full(f.fd.get(), buf, len, off);
    if (!n) return fail(texts.read_failure(n.error()));
    if (*n != len) return fail(texts.read_failure(std::string(texts.short_read)));
    return {};
}

Result<BackupFile> open_backup_file(const std::filesystem::path& file, const BackupReadTexts& texts) {
    BackupFile f;
    // Known to be a regular file before it is opened: a FIFO, a device or a socket never is.
    auto opened = file::open_regular_file(file);
    if (!opened) return fail(texts.read_failure(opened.error()));
    f.fd = std::move(*opened);
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0) return fail(texts.read_failure(file::errno_text(errno)));
    f.size = static_cast<std::uint64_t>(st.st_size);

    std::string head(static_cast<size_t>(std::min<std::uint64_t>(f.size, BACKUP_FIXED_HEAD)), '\0');
    if (auto r = read_backup_bytes(f, head.data(), head.size(), 0, texts); !r) return fail(r.error());
    if (head.size() == BACKUP_FIXED_HEAD && head.starts_with(BACKUP_MAGIC)) {
        const size_t n = static_cast<unsigned char>(head[36]) | (size_t{static_cast<unsigned char>(head[37])} << 8);
        if (f.size >= BACKUP_FIXED_HEAD + n + BACKUP_TAG_LEN) {
            head.resize(BACKUP_FIXED_HEAD + n);
            if (auto r = read_backup_bytes(f, head.data() + BACKUP_FIXED_HEAD, n, BACKUP_FIXED_HEAD, texts); !r)
                return fail(r.error());
        }
    }
    auto h = parse_backup_header_prefix(head, f.size);
    if (!h) return fail(h.error());
    f.header = std::move(*h);
    return f;
}

Result<BackupHeader> read_backup_header_file(const std::filesystem::path& file) {
    auto ob = open_backup_file(file, PLAIN_TEXTS);
    if (!ob) return fail(ob.error());
    return std::move(ob->header);
}

Result<void> decrypt_backup_file(const std::filesystem::path& file, std::string_view code, const PlainSink& sink) {
    auto ob = open_backup_file(file, PLAIN_TEXTS);
    if (!ob) return fail(ob.error());
    const std::uint64_t data_len = ob->data_len();
    auto dec = BackupDecryptor::start(ob->header, code, data_len);
    if (!dec) return fail(dec.error());
    Tag tag{};
    if (auto r = read_backup_bytes(*ob, reinterpret_cast<char*>(tag.data()), tag.size(), ob->size - BACKUP_TAG_LEN,
                                   PLAIN_TEXTS);
        !r)
        return r;
    std::string in(FILE_PIECE, '\0');
    std::string out;
    std::uint64_t done = 0;
    while (done < data_len) {
        const size_t piece = static_cast<size_t>(std::min<std::uint64_t>(FILE_PIECE, data_len - done));
        if (auto r = read_backup_bytes(*ob, in.data(), piece, ob->header.data_offset + done, PLAIN_TEXTS); !r) return r;
        out.clear();
        if (auto r = dec->update(std::string_view(in.data(), piece), out); !r) return r;
        if (sink)
            if (auto r = sink(out); !r) return r;
        done += piece;
    }
    OPENSSL_cleanse(out.data(), out.size());
    return dec->finish(tag);
}

Result<void> verify_backup_file(const std::filesystem::path& file, std::string_view code) {
    return decrypt_backup_file(file, code, PlainSink{});
}

}  // namespace orvalis::backup
