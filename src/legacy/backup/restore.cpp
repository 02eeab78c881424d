#include "legacy/backup/restore.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "legacy/backup/backup.hpp"
#include "legacy/backup/format.hpp"
#include "platform/process.hpp"
#include "util/file.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace orvalis::backup {
namespace fs = std::filesystem;

namespace {

// The file is read in pieces of this size on both passes.
constexpr size_t CHUNK = 1 << 20;

constexpr const char* OTHER_PRACTICE_TEXT =
    "Cette sauvegarde appartient au cabinet « {} », mais cette installation est le cabinet « {} ». "
    "Restauration impossible.";
constexpr const char* TYPED_CODE_DIFFERS_TEXT = "Code cabinet saisi (« {} ») différent de celui du fichier (« {} »).";
constexpr const char* NO_CODE_TEXT = "Aucun code cabinet disponible : saisissez-le manuellement pour restaurer.";
constexpr const char* SHORT_READ_TEXT = "fin de fichier inattendue";
constexpr const char* UNREAD_DUMP_TEXT = "mysql s'est arrêté sans lire tout le dump";
// The second pass's reads, as the client's input.
const BackupReadTexts SEND_TEXTS{SHORT_READ_TEXT,
                                 [](const std::string& cause) { return fmt::format("Envoi du dump : {}", cause); }};

// A keyed check of each ciphertext piece (GMAC under a key drawn for this restore alone), so
// that the second pass can tell whether a piece differs from the one the first pass verified.
// Nobody else knows the key, so no one can make a changed piece pass; it runs at the cipher's
// speed.
using PieceTag = std::array<unsigned char, 16>;

class PieceMac {
public:
    static Result<PieceMac> start() {
        PieceMac m;
        std::array<unsigned char, 32> key{};
        if (!m.ctx_ || RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
            EVP_EncryptInit_ex(m.ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
            return fail(DECRYPT_FAILED_TEXT);
        OPENSSL_cleanse(key.data(), key.size());
        return m;
    }

    // The tag of piece number `k`.
    Result<PieceTag> tag(size_t k, std::string_view piece) {
        std::array<unsigned char, 12> nonce{};
        for (size_t i = 0; i < sizeof(std::uint64_t); ++i)
            nonce[i] = static_cast<unsigned char>(std::uint64_t{k} >> (8 * i));
        PieceTag t{};
        int n = 0;
        unsigned char none[16];
        EVP_CIPHER_CTX* const ctx = ctx_.get();
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(piece.data()),
                              static_cast<int>(piece.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, none, &n) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(t.size()), t.data()) != 1)
            return fail(DECRYPT_FAILED_TEXT);
        return t;
    }

private:
    PieceMac() : ctx_(EVP_CIPHER_CTX_new()) {}
    openssl::CipherCtx ctx_;
};

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// One backup file held open from the first byte read to the end of the restore: both passes
// read this descriptor, never the path again.
struct OpenedBackup {
    BackupFile file;
    BackupReadTexts texts;       // read failures are "Lecture {} : {}"
    std::uint64_t data_len = 0;  // ciphertext bytes
    Tag tag{};

    size_t chunks() const { return static_cast<size_t>((data_len + CHUNK - 1) / CHUNK); }
    size_t chunk_len(size_t k) const {
        return static_cast<size_t>(std::min<std::uint64_t>(CHUNK, data_len - std::uint64_t{k} * CHUNK));
    }
    std::uint64_t chunk_offset(size_t k) const { return file.header.data_offset + std::uint64_t{k} * CHUNK; }
};

// Opens the file, reads its header and its tag. Read failures are "Lecture {} : {}"; the
// header's own texts come from the format.
Result<void> open_backup(const std::string& fichier, OpenedBackup& ob) {
    ob.texts = {SHORT_READ_TEXT,
                [fichier](const std::string& cause) { return fmt::format("Lecture {} : {}", fichier, cause); }};
    auto f = open_backup_file(fichier, ob.texts);
    if (!f) return fail(f.error());
    ob.file = std::move(*f);
    ob.data_len = ob.file.data_len();
    return read_backup_bytes(ob.file, reinterpret_cast<char*>(ob.tag.data()), ob.tag.size(),
                             ob.file.size - BACKUP_TAG_LEN, ob.texts);
}

// First pass: decrypts the whole file without keeping any plaintext, checks the tag, and notes
// the keyed tag of every ciphertext piece so that the second pass can tell if the bytes changed.
Result<std::vector<PieceTag>> verify_pass(const OpenedBackup& ob, std::string_view code, PieceMac& mac) {
    auto dec = BackupDecryptor::start(ob.file.header, code, ob.data_len);
    if (!dec) return fail(dec.error());
    std::vector<PieceTag> piece_tags;
    piece_tags.reserve(ob.chunks());
    std::string cipher(CHUNK, '\0');
    std::string plain;
    plain.reserve(CHUNK);
    for (size_t k = 0; k < ob.chunks(); ++k) {
        const size_t len = ob.chunk_len(k);
        if (auto r = read_backup_bytes(ob.file, cipher.data(), len, ob.chunk_offset(k), ob.texts); !r)
            return fail(r.error());
        const std::string_view piece(cipher.data(), len);
        auto t = mac.tag(k, piece);
        if (!t) return fail(t.error());
        piece_tags.push_back(*t);
        plain.clear();
        if (auto r = dec->update(piece, plain); !r) return fail(r.error());
        wipe(plain);
    }
    if (auto r = dec->finish(ob.tag); !r) return fail(r.error());
    return piece_tags;
}

// Second pass, as the client's standard input: each piece is read again, must match its tag
// from the first pass, and only then is decrypted and handed on. The last piece is held back
// until the tag has verified once more, so the client never sees the end of an unverified dump.
class DumpSource {
public:
    DumpSource(const OpenedBackup& ob, const std::vector<PieceTag>& piece_tags, PieceMac& mac, BackupDecryptor dec)
        : ob_(ob), piece_tags_(piece_tags), mac_(mac), dec_(std::move(dec)), cipher_(CHUNK, '\0') {
        plain_.reserve(CHUNK);
    }
    ~DumpSource() { wipe(plain_); }

    Result<size_t> fill(char* buf, size_t cap) {
        while (off_ == plain_.size()) {
            if (next_ == ob_.chunks()) {
                if (auto r = finish(); !r) return fail(r.error());
                done_ = true;
                return 0;
            }
            if (auto r = decrypt_next(); !r) return fail(r.error());
        }
        const size_t n = std::min(cap, plain_.size() - off_);
        std::memcpy(buf, plain_.data() + off_, n);
        off_ += n;
        return n;
    }

    // Set when this source ended the run; the restore's answer.
    const std::optional<std::string>& failure() const { return failure_; }
    bool called() const { return called_; }
    bool done() const { return done_; }
    void mark_called() { called_ = true; }

private:
    Result<void> decrypt_next() {
        const size_t len = ob_.chunk_len(next_);
        if (auto r = read_backup_bytes(ob_.file, cipher_.data(), len, ob_.chunk_offset(next_), SEND_TEXTS); !r)
            return stop(r.error());
        const std::string_view piece(cipher_.data(), len);
        auto t = mac_.tag(next_, piece);
        if (!t || *t != piece_tags_[next_]) return stop(DECRYPT_FAILED_TEXT);
        wipe(plain_);
        plain_.clear();
        off_ = 0;
        if (auto r = dec_.update(piece, plain_); !r) return stop(r.error());
        ++next_;
        if (next_ == ob_.chunks()) return finish();
        return {};
    }

    Result<void> finish() {
        if (finished_) return {};
        if (auto r = dec_.finish(ob_.tag); !r) return stop(r.error());
        finished_ = true;
        return {};
    }

    Result<void> stop(std::string text) {
        wipe(plain_);
        plain_.clear();
        off_ = 0;
        failure_ = text;
        return fail(std::move(text));
    }

    const OpenedBackup& ob_;
    const std::vector<PieceTag>& piece_tags_;
    PieceMac& mac_;
    BackupDecryptor dec_;
    std::string cipher_;
    std::string plain_;
    size_t off_ = 0;
    size_t next_ = 0;
    bool finished_ = false;
    bool done_ = false;
    bool called_ = false;
    std::optional<std::string> failure_;
};

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace

Json to_json(const RestoreResult& r) {
    Json j = Json::object();
    j["fichier"] = r.fichier;
    j["duree_ms"] = r.duree_ms;
    j["backup_securite"] = opt_json(r.backup_securite);
    return j;
}

Result<std::string> choose_restore_code(std::string_view file_code, const std::optional<std::string>& installation_code,
                                        const std::optional<std::string>& typed_code) {
    if (installation_code && !installation_code->empty()) {
        if (*installation_code != file_code) return failf(OTHER_PRACTICE_TEXT, file_code, *installation_code);
        return *installation_code;
    }
    const std::string typed = typed_code ? std::string(text::trim(*typed_code)) : std::string();
    if (typed.empty()) return fail(NO_CODE_TEXT);
    if (typed != file_code) return failf(TYPED_CODE_DIFFERS_TEXT, typed, file_code);
    return typed;
}

Result<RestoreResult> restore_database(const DbSession& db, const std::string& fichier, const BackupFolder& backup_dir,
                                       const std::optional<std::string>& installation_code,
                                       const std::optional<std::string>& typed_code) {
    OpenedBackup ob;
    if (auto r = open_backup(fichier, ob); !r) return fail(r.error());
    auto code = choose_restore_code(ob.file.header.code, installation_code, typed_code);
    if (!code) return fail(code.error());
    auto mac = PieceMac::start();
    if (!mac) return fail(mac.error());
    auto piece_tags = verify_pass(ob, *code, *mac);
    if (!piece_tags) return fail(piece_tags.error());

    // The second pass's decryptor is ready before the client's clock starts.
    auto dec = BackupDecryptor::start(ob.file.header, *code, ob.data_len);
    if (!dec) return fail(dec.error());

    RestoreResult result{fichier, 0, std::nullopt};
    if (installation_code && !installation_code->empty()) {
        if (auto safety = backup_database(db, backup_dir, *code, BackupKind::before_restore))
            result.backup_securite = safety->fichier;
    }

    const auto started = std::chrono::steady_clock::now();
    const DbSetup& setup = db.setup();
    if (!setup.cfg) return fail(setup.cfg.error());
    if (!setup.client) return fail(missing_tool_text(MYSQL_TOOL));
    if (!setup.connection) return failf("Lancement de mysql.exe : {}", setup.connection.error());

    DumpSource dump(ob, *piece_tags, *mac, std::move(*dec));
    Result<platform::StreamOutput> run = fail("");
    {
        // A backup file may come from anywhere: its dump runs as SQL, never as client commands,
        // and reads no file of this machine.
        const platform::ProcessSpec spec = mysql_spec(setup, {RESTORE_CHARSET_OPTION});
        const platform::StreamSource source = [&dump](char* buf, size_t cap) {
            dump.mark_called();
            return dump.fill(buf, cap);
        };
        const platform::StreamSink discard = [](std::string_view) -> Result<void> { return {}; };
        // A failure of the source ends the client before it sees the end of its input, so the
        // statement it was receiving is never run.
        // A large input pipe refilled every few milliseconds: the client never waits for input,
        // and neither side is woken at every page.
        const platform::StreamTuning tuning{.in_pipe_size = CHUNK, .in_gather = std::chrono::milliseconds(2)};
        run = platform::run_process_streaming(spec, &source, discard, tuning);
    }
    if (!run) {
        if (dump.failure()) return fail(*dump.failure());
        if (!dump.called()) return failf("Lancement de mysql.exe : {}", run.error());
        return failf("Attente mysql.exe : {}", run.error());
    }
    if (!run->status.success()) {
        std::string cause = text::one_line(run->err);
        if (cause.empty()) cause = platform::describe_exit(run->status, MYSQL_TOOL);
        return failf("Restauration échouée : {}", cause);
    }
    // A client that ended well without reading its whole input did not restore the dump.
    if (!run->input_read || !dump.done()) return failf("Envoi du dump : {}", UNREAD_DUMP_TEXT);
    result.duree_ms = whole_ms(std::chrono::steady_clock::now() - started);
    return result;
}

}  // namespace orvalis::backup
