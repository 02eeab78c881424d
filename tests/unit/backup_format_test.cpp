/*
 * Tests the encrypted backup format: an Argon2id key from the code and a salt, AES-GCM over the
 * dump, and a header carrying the code. The tests read 8 magic bytes, a 16-byte salt at 8, a
 * 12-byte nonce at 24, a two-byte code length at 36, the code from 38, then the ciphertext and a
 * 16-byte tag, 54 bytes plus code and dump. Whole-image, file and streaming forms are checked
 * against each other, a fixed image and damaged inputs.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "legacy/backup/format.hpp"
#include "util/file.hpp"

using namespace orvalis::backup;
using test_support::TempDir;

namespace {

// Turns pairs of hex digits into bytes. A trailing odd digit is ignored, and std::stoi throws on a
// pair that is not hex.
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Writes lower-case hex, high nibble first, two characters per byte.
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(d[p[i] >> 4]);
        out.push_back(d[p[i] & 15]);
    }
    return out;
}

Salt counting_salt() {
    Salt s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i);
    return s;
}

// Made by an independent Argon2id and AES-GCM implementation: salt 00..0f, nonce 64..6f, code
// "CAB-0042", the dump below.
constexpr std::string_view kGoldenImage =
    "4f5644424b503031000102030405060708090a0b0c0d0e0f6465666768696a6b6c6d6e6f08004341422d303034329f689a65fc31"
    "dea98c720fa8a642cfa9d51ca80752bf71fab30297f748092706bd69c35575f6fe825de0aea5283dc82ce0ed";
constexpr std::string_view kGoldenDump = "-- dump\nINSERT INTO t VALUES (1);\n";

// Error texts are compared in full, so the tests also pin the wording the user sees.
const std::string kTooShort = "Fichier de sauvegarde trop court ou corrompu.";
const std::string kBadMagic = "Format de fichier non reconnu (en-tête OVDBKP01 manquant).";
const std::string kBadSize = "Fichier de sauvegarde corrompu (taille incohérente).";
const std::string kBadCode = "Code cabinet du fichier illisible.";
const std::string kDecrypt = DECRYPT_FAILED_TEXT;

}  // namespace

// Both the derived key and the decryption of the fixed image must match byte for byte.
TEST(BackupFormat, MatchesAnIndependentImplementation) {
    auto key = derive_backup_key("CAB-0042", counting_salt());
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->data(), key->size()), "f486f7336461c8e0663ec8dd6ccce672f7480621eea414fc10d0e086f1fe5655");
    EXPECT_EQ(decrypt_backup(unhex(kGoldenImage), "CAB-0042").value(), kGoldenDump);
}

// An empty, a short and a 300000-byte dump are each encrypted, checked at their header offsets,
// parsed back and decrypted. The accented code checks that the length counts UTF-8 bytes, not
// characters.
TEST(BackupFormat, LayoutAndRoundTrip) {
    const std::string code = "CAB-éà";
    for (const std::string& dump : {std::string(), std::string("SELECT 1;\n"), std::string(300000, '\x01')}) {
        auto img = encrypt_backup(dump, code);
        ASSERT_TRUE(img) << img.error();
        ASSERT_EQ(img->size(), 54 + code.size() + dump.size());
        EXPECT_EQ(img->substr(0, 8), "OVDBKP01");
        // The length field is little-endian: low byte first, high byte shifted by eight.
        EXPECT_EQ(static_cast<unsigned char>((*img)[36]) | static_cast<unsigned char>((*img)[37]) << 8,
                  int(code.size()));
        EXPECT_EQ(img->substr(38, code.size()), code);
        auto h = parse_backup_header(*img);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->code, code);
        // data_offset is where the ciphertext starts, right after the code.
        EXPECT_EQ(h->data_offset, 38 + code.size());
        EXPECT_EQ(decrypt_backup(*img, code).value(), dump);
    }
    // Two encryptions of the same dump and code share magic, length and code but differ in salt,
    // nonce and everything after the code, so salt and nonce are fresh on each call.
    auto a = encrypt_backup("same", "C1").value(), b = encrypt_backup("same", "C1").value();
    EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
    // With the two-byte code, bytes 36 to 39 hold the length and code. Splicing b's four bytes
    // there onto a's rest and getting a back shows those bytes are equal.
    EXPECT_EQ(a.substr(36), b.substr(36, 4) + a.substr(40));  // length field and code shared
    EXPECT_NE(a.substr(8, 16), b.substr(8, 16));
    EXPECT_NE(a.substr(24, 12), b.substr(24, 12));
    EXPECT_NE(a.substr(40), b.substr(40));

    // The two-byte length field holds at most 65535, so one byte more of code is refused.
    EXPECT_EQ(encrypt_backup("x", std::string(65536, 'c')).error(), "Code cabinet trop long.");
    EXPECT_TRUE(encrypt_backup("x", std::string(65535, 'c')));
}

TEST(BackupFormat, DamagedFilesAndWrongCodes) {
    const std::string code = "CAB-1";
    const std::string img = encrypt_backup("INSERT INTO t VALUES (1);", code).value();
    // Magic plus 29 zero bytes is 37 bytes, below the 38-byte fixed header, so it is too short.
    // From 38 to 53 bytes the size is inconsistent, and at 54 with a zero length the tag check is
    // reached.
    const std::string magic_only = std::string("OVDBKP01") + std::string(29, '\0');
    auto flipped = [&](size_t at) {
        std::string s = img;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // Setting the low length byte to 0xff makes the code claim more bytes than the file holds.
    std::string claims_more = img;
    claims_more[36] = static_cast<char>(0xff);
    // 0xc3 opens a two-byte UTF-8 sequence that the code's next byte does not continue.
    std::string bad_utf8 = img;
    bad_utf8[38] = static_cast<char>(0xc3);

    struct Case {
        const char* name;
        std::string image;
        std::string code;
        std::string text;
    };
    std::vector<Case> cases = {
        {"37 bytes with the magic", magic_only, code, kTooShort},
        {"empty", "", code, kTooShort},
        {"38 bytes with the magic", magic_only + '\0', code, kBadSize},
        {"53 bytes with the magic", magic_only + std::string(16, '\0'), code, kBadSize},
        {"54 bytes, empty code, wrong tag", magic_only + std::string(17, '\0'), "", kDecrypt},
        {"length claims more than the file", claims_more, code, kBadSize},
        {"code not UTF-8", bad_utf8, code, kBadCode},
        {"wrong code of the same length", img, "CAB-2", kDecrypt},
        {"wrong code", img, "AUTRE", kDecrypt},
        {"empty code", img, "", kDecrypt},
    };
    for (size_t at : {size_t{0}, size_t{7}}) cases.push_back({"magic byte flipped", flipped(at), code, kBadMagic});
    // The flips hit the first and last bytes of salt and nonce, the second ciphertext byte, the
    // last ciphertext byte, and the tag's first and last bytes. Each changes the key, the nonce or
    // the authenticated data, so each ends in the decryption failure.
    for (size_t at :
         {size_t{8}, size_t{23}, size_t{24}, size_t{35}, size_t{44}, img.size() - 17, img.size() - 16, img.size() - 1})
        cases.push_back({"salt, nonce, ciphertext or tag flipped", flipped(at), code, kDecrypt});

    TempDir t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decrypt_backup(c.image, c.code);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        // The file forms answer the same.
        test_support::write_file(t / "f.sql.enc", c.image);
        std::string seen;
        // The sink only collects; whatever reached it, the call must still fail with the case's
        // text.
        auto f = decrypt_backup_file(t / "f.sql.enc", c.code, [&](std::string_view p) -> orvalis::Result<void> {
            seen.append(p);
            return {};
        });
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), c.text);
        EXPECT_EQ(verify_backup_file(t / "f.sql.enc", c.code).error(), c.text);
    }
}

// An encryptor started once writes the header, takes the dump in pieces and returns the tag, which
// the caller appends. The result must decrypt whole and from a file, and the file decrypter must
// hand its sink more than one piece.
TEST(BackupFormat, StreamingMatchesWholeImage) {
    const std::string code = "CAB-0042";
    std::string dump;
    for (int i = 0; i < 200000; ++i) dump += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
    auto enc = BackupEncryptor::start(code);
    ASSERT_TRUE(enc);
    std::string file = enc->header();
    // Pieces of uneven sizes, as a pipe gives them.
    for (size_t off = 0, step = 1; off < dump.size(); off += step, step = step * 7 % 65521 + 1)
        ASSERT_TRUE(enc->update(std::string_view(dump).substr(off, step), file));
    auto tag = enc->finish();
    ASSERT_TRUE(tag);
    file.append(reinterpret_cast<const char*>(tag->data()), tag->size());
    EXPECT_EQ(decrypt_backup(file, code).value(), dump);

    TempDir t;
    test_support::write_file(t / "b.sql.enc", file);
    EXPECT_TRUE(verify_backup_file(t / "b.sql.enc", code));
    EXPECT_EQ(read_backup_header_file(t / "b.sql.enc").value().code, code);
    std::string out;
    size_t pieces = 0;
    ASSERT_TRUE(decrypt_backup_file(t / "b.sql.enc", code, [&](std::string_view p) -> orvalis::Result<void> {
        out.append(p);
        ++pieces;
        return {};
    }));
    EXPECT_EQ(out, dump);
    EXPECT_GT(pieces, 1u);
    // An error from the sink stops decryption, and its text comes back unchanged.
    auto stop = decrypt_backup_file(t / "b.sql.enc", code,
                                    [](std::string_view) -> orvalis::Result<void> { return orvalis::fail("arrêt"); });
    EXPECT_EQ(stop.error(), "arrêt");
    // A missing file makes the header reader fail as well.
    EXPECT_FALSE(read_backup_header_file(t / "absent.sql.enc"));
}
