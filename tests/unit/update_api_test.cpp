// The update client's pure rules: signing, addresses, the answer rules and the check record.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "updater/api/body_text.hpp"
#include "updater/api/http.hpp"
#include "updater/api/records.hpp"
#include "updater/api/requests.hpp"
#include "updater/api/signing.hpp"
#include "util/json_sax.hpp"
#include "util/text.hpp"

using namespace orvalis;
using namespace orvalis::updater;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// Builds a time point that lies `secs` whole seconds from the system clock's epoch. A negative
// count gives an instant before the epoch, which the pre-1970 signing case relies on.
system_clock::time_point at(long long secs) { return system_clock::time_point(seconds(secs)); }

}  // namespace

// Each case fixes the clock so that the timestamp and signature are reproducible. Only those two
// fields depend on the key and the time; the token and code must come back unchanged in the
// headers. One case is a day before the epoch and expects a timestamp of "0". Adding 999 ms to the
// first instant keeps both the timestamp and the signature of the whole second.
TEST(Signing, KnownVectors) {
    // Expected signatures computed independently (Python hmac).
    struct Case {
        const char* code;
        std::string key;
        system_clock::time_point now;
        // The decimal seconds expected in the timestamp header, compared as text.
        const char* timestamp;
        const char* signature;
    } cases[] = {
        {"CAB001", "cle-secrete", at(1734567890), "1734567890",
         "f31ea7a93b833d43002d73970c405c9b055db0a94dce6a599ae1b67cbb91c258"},
        // An empty code signs the timestamp alone.
        {"", "cle-secrete", at(1734567890), "1734567890",
         "d14cf669b8beee35bcc120654ae9fb1628482151a6f7043adc1abb23bcc5f032"},
        {"CAB001", "", at(1734567890), "1734567890",
         "2fc68cabbcd070295344c506c739454419ab06c2e660e9a7ea203df42c5b863a"},
        // A key longer than the hash's block is hashed first.
        {"CAB001", std::string(100, 'k'), at(1734567890), "1734567890",
         "48c1ab559c6dadfde4f38968750c0e7246d9e526fa83c90eb77652604b8c52e6"},
        // A clock before 1970, and the fraction of a second dropped.
        {"CAB001", "cle-secrete", at(-86400), "0", "b54069dd0037452812a8659b0273b1fd2948bad7f4526c6fe7afa303a6d3589c"},
        {"CAB001", "cle-secrete", at(1734567890) + std::chrono::milliseconds(999), "1734567890",
         "f31ea7a93b833d43002d73970c405c9b055db0a94dce6a599ae1b67cbb91c258"},
        {"CAB001\xC3\xA9", "cl\xC3\xA9", at(1734567890), "1734567890",
         "0b03eb37eed77f930e4a60371b48f954047a1b0251282131f4ba965ef4174c14"},
    };
    for (const auto& c : cases) {
        // Labels each case with its code and the key's length rather than the key, so the 100-byte
        // key case shows as "key of 100".
        SCOPED_TRACE(c.code + std::string(" / key of ") + std::to_string(c.key.size()));
        // The overload taking an explicit time point; the test below uses the one that reads the
        // system clock itself.
        const SignedHeaders h = sign_request(c.code, c.key, "TOKEN", c.now);
        EXPECT_EQ(h.token, "TOKEN");
        EXPECT_EQ(h.code_app, c.code);
        EXPECT_EQ(h.timestamp, c.timestamp);
        EXPECT_EQ(h.signature, c.signature);
    }
}

TEST(Signing, SystemClockTimestampIsNow) {
    // The timestamp is bracketed by clock readings taken just before and just after signing, so
    // the check holds whichever second boundary falls in between.
    const auto before = system_clock::to_time_t(system_clock::now());
    const SignedHeaders h = sign_request("C", "k", "t");
    const auto after = system_clock::to_time_t(system_clock::now());
    EXPECT_GE(std::stoll(h.timestamp), before);
    EXPECT_LE(std::stoll(h.timestamp), after);
}

TEST(EndpointUrl, TrailingSlashesAndPaths) {
    struct Case {
        const char* base;
        const char* url;
    } cases[] = {
        {"https://maj.example", "https://maj.example/?module=controllerUpdateServer/check"},
        {"https://maj.example//", "https://maj.example/?module=controllerUpdateServer/check"},
        {"https://maj.example/api/", "https://maj.example/api/?module=controllerUpdateServer/check"},
        {"", "/?module=controllerUpdateServer/check"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_endpoint_url(c.base, "check"), c.url) << c.base;
}

// server_error_text uses the "Serveur (status) : message" form only when the whole body, ignoring
// surrounding whitespace, is one JSON object whose message member is a string. A number, null, an
// array, trailing text, an empty body or HTML all fall back to the status form. status_error_text
// always uses that form, quoting the body as received.
TEST(AnswerRules, MessageRuleAndPlainRule) {
    struct Case {
        long status;
        const char* body;
        const char* message_rule;
    } cases[] = {
        {401, R"({"message":"Signature invalide"})", "Serveur (401) : Signature invalide"},
        {401, " {\"code\":3, \"message\":\"Cl\xC3\xA9 inconnue\"}\n", "Serveur (401) : Cl\xC3\xA9 inconnue"},
        {401, R"({"message":42})", "Erreur HTTP 401 \u2014 {\"message\":42}"},
        {403, R"({"message":null})", "Erreur HTTP 403 \u2014 {\"message\":null}"},
        {404, R"(["message"])", "Erreur HTTP 404 \u2014 [\"message\"]"},
        {404, R"({"message":"x"} trailing)", "Erreur HTTP 404 \u2014 {\"message\":\"x\"} trailing"},
        {500, "", "Erreur HTTP 500 \u2014 "},
        {502, "<html>Bad gateway</html>", "Erreur HTTP 502 \u2014 <html>Bad gateway</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(server_error_text(c.status, c.body), c.message_rule);
        EXPECT_EQ(status_error_text(c.status, c.body), "Erreur HTTP " + std::to_string(c.status) + " \u2014 " + c.body);
    }
}

// confirm_body writes detail, status and version in alphabetical key order with no spaces. A quote
// and a newline in detail come out escaped as \" and \n, and an empty detail stays an empty
// string.
TEST(ConfirmBody, CompactWithSortedKeys) {
    EXPECT_EQ(confirm_body("Configuration lue | \"ok\"\n", "ok", "2.0.0"),
              R"({"detail":"Configuration lue | \"ok\"\n","status":"ok","version":"2.0.0"})");
    EXPECT_EQ(confirm_body("", "fail", "1.0"), R"({"detail":"","status":"fail","version":"1.0"})");
}

// The reader takes either an object or an array of exactly eight values in the serialised order.
// In an object, members may come in any order, unknown ones are skipped, and optional ones may be
// null or absent. Size 18446744073709551615 must round-trip exactly, while the next integer up, a
// negative value and 1.0 are all refused. A missing member is reported at the end of the object:
// in the 40-character body {"status":"ok","update_available":false}, that is column 40.
TEST(CheckUpdateResponseReader, Cases) {
    const std::string full = R"({"status":"ok","update_available":true,"current_version":"1.0.0",)"
                             R"("latest_version":"1.1.0","description":"Corrections","checksum_zip":"sha256:ab",)"
                             R"("package_size_bytes":18446744073709551615,"has_migration":false})";
    struct Case {
        const char* name;
        std::string body;
        // The serialised record when read, or a fragment of the error's description.
        const char* serialised;
        // Matched with find, so each case names only the part of the message that matters, often
        // just a member name.
        const char* error;
    } cases[] = {
        {"all members", full,
         R"({"status":"ok","update_available":true,"current_version":"1.0.0","latest_version":"1.1.0","description":"Corrections","checksum_zip":"sha256:ab","package_size_bytes":18446744073709551615,"has_migration":false})",
         nullptr},
        {"required only, members in another order, extra members, nulls",
         R"( {"extra":{"a":[1,2]},"current_version":"1.0.0","update_available":false,"status":"ok","has_migration":null,"latest_version":null} )",
         R"({"status":"ok","update_available":false,"current_version":"1.0.0","latest_version":null,"description":null,"checksum_zip":null,"package_size_bytes":null,"has_migration":null})",
         nullptr},
        {"array form", R"(["ok",true,"2.0","2.1",null,"abc",12,true])",
         R"({"status":"ok","update_available":true,"current_version":"2.0","latest_version":"2.1","description":null,"checksum_zip":"abc","package_size_bytes":12,"has_migration":true})",
         nullptr},
        {"text with escapes and non-ASCII kept",
         R"({"status":"o\"k","update_available":false,"current_version":"\u00e9t\u00e9","description":"a\u0001"})",
         "{\"status\":\"o\\\"k\",\"update_available\":false,\"current_version\":\"\xC3\xA9t\xC3\xA9\",\"latest_version\":null,\"description\":\"a\\u0001\",\"checksum_zip\":null,\"package_size_bytes\":null,\"has_migration\":null}",
         nullptr},
        {"missing current_version", R"({"status":"ok","update_available":false})", nullptr,
         "current_version manquant (ligne 1, colonne 40)"},
        {"member twice", R"({"status":"ok","status":"ko","update_available":false,"current_version":"1"})", nullptr,
         "status en double"},
        {"negative size", R"({"status":"ok","update_available":false,"current_version":"1","package_size_bytes":-1})",
         nullptr, "package_size_bytes"},
        {"size too large",
         R"({"status":"ok","update_available":false,"current_version":"1","package_size_bytes":18446744073709551616})",
         nullptr, "package_size_bytes"},
        {"size as decimal",
         R"({"status":"ok","update_available":false,"current_version":"1","package_size_bytes":1.0})", nullptr,
         "package_size_bytes"},
        {"boolean as text", R"({"status":"ok","update_available":"true","current_version":"1"})", nullptr,
         "update_available"},
        {"null required", R"({"status":null,"update_available":true,"current_version":"1"})", nullptr, "status"},
        {"version as number", R"({"status":"ok","update_available":true,"current_version":1})", nullptr,
         "current_version"},
        {"short array", R"(["ok",true,"2.0"])", nullptr, "3 valeurs au lieu de 8"},
        {"long array", R"(["ok",true,"2.0",null,null,null,null,null,null])", nullptr, "plus de 8"},
        {"empty body", "", nullptr, "line 1, column 1"},
        {"not an object", R"("ok")", nullptr, "objet ou un tableau"},
        {"trailing text", full + " x", nullptr, "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result holds either the record or an error string, so r.error() is only read on
        // failure.
        auto r = parse_check_update_response(c.body);
        if (c.serialised) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(serialize_check_update_response(*r), c.serialised);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

// decode_body_text converts the body to UTF-8 using the charset parameter of the content type.
// With no charset, with application/json or with an unknown charset name, the body is read as
// UTF-8. Quoted charset names and later parameters are handled. Each malformed sequence becomes
// the three bytes \xEF\xBF\xBD. The last case uses ASCII runs of 16, 17 and 10 bytes so the
// multibyte bytes fall at different offsets.
TEST(BodyText, CharsetOfTheAnswer) {
    struct Case {
        std::string bytes;
        const char* content_type;
        const char* text;
    } cases[] = {
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=\"latin1\"; format=flowed", "caf\xC3\xA9"},
        {"bad \xFF end", "application/json", "bad \xEF\xBF\xBD end"},
        {"bad \xFF end", "text/plain; charset=no-such-charset", "bad \xEF\xBF\xBD end"},
        // Long runs of ASCII around well-formed and malformed sequences (read a word at a time).
        {"0123456789abcdef\xC3\xA9"
         "0123456789abcdefg\xE2\x82"
         "0123456789\xF0\x9F\x98\x80\x80"
         "01234567",
         "",
         "0123456789abcdef\xC3\xA9"
         "0123456789abcdefg\xEF\xBF\xBD"
         "0123456789\xF0\x9F\x98\x80\xEF\xBF\xBD"
         "01234567"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

// A body read piece by piece gives the text of the whole, wherever the pieces cut a character
// (a stateful charset keeps its state across pieces).
TEST(BodyText, PiecesDecodeAsTheWhole) {
    struct Case {
        const char* content_type;
        std::string bytes;
    } cases[] = {
        {"", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xFF\xE2\x82 \xF0\x9F\x98 \xED\xA0\x80 \xC0\xAF end\xE2\x82"},
        {"text/plain; charset=utf-16le", std::string("a\0\xE9\0\x3D\xD8\x00\xDE\x3D\xD8z\0", 12)},
        {"text/plain; charset=ISO-2022-JP", "a\x1B$B$3$s\x1B(Bb\x1B$B$K$A\x1B(B"},
        {"text/plain; charset=TSCII", "\x82\x8C\x87 ab\x82"},
        {"text/plain; charset=GB18030", "\x81\x30\x81\x30\xC4\xE3\x81"},
        {"text/plain; charset=Shift_JIS", "\x82\xA0\x82\xA2x\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        const std::string whole = decode_body_text(c.bytes, c.content_type);
        // Chunks of 1, 2, 3 and 5 bytes put the cuts at different offsets. A size of 1 splits
        // every multibyte character.
        for (const std::size_t size : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(size);
            // A fresh decoder is built for each size, because a decoder keeps its state from one
            // feed call to the next. finish flushes whatever is still pending at the end.
            detail::BodyDecoder decoder(c.content_type);
            std::string text;
            for (std::size_t i = 0; i < c.bytes.size(); i += size)
                decoder.feed(std::string_view(c.bytes).substr(i, size), text);
            decoder.finish(text);
            EXPECT_EQ(text, whole);
        }
    }
    // A sequence that the body's end cuts is malformed.
    EXPECT_EQ(decode_body_text("ab\xE2\x82", ""), "ab\xEF\xBF\xBD");
    // A lone final byte must still be flushed to its full expansion by finish rather than dropped.
    EXPECT_EQ(decode_body_text("\x82", "text/plain; charset=TSCII"),
              "\xE0\xAE\xB8\xE0\xAF\x8D\xE0\xAE\xB0\xE0\xAF\x80");  // one byte, twelve of text
}

// A message quotes a few KiB of a body at most, cut between characters.
TEST(AnswerRules, QuotesOfALongBodyAreCut) {
    std::string body;
    while (body.size() < 100'000) body += "\xC3\xA9t\xC3\xA9 ";  // "été " (6 bytes)
    const std::string cut = text::shortened(body, text::QUOTE_MAX_BYTES);
    ASSERT_TRUE(cut.ends_with("\u2026"));
    const std::string kept = cut.substr(0, cut.size() - 3);
    EXPECT_LE(kept.size(), text::QUOTE_MAX_BYTES);
    // The kept part falls at most three bytes below the bound, which is how much the cut can give
    // up to avoid splitting a character.
    EXPECT_GT(kept.size(), text::QUOTE_MAX_BYTES - 4);
    EXPECT_TRUE(body.starts_with(kept));
    EXPECT_TRUE(text::is_valid_utf8(cut));

    EXPECT_EQ(status_error_text(500, body), "Erreur HTTP 500 \u2014 " + cut);
    EXPECT_EQ(server_error_text(502, body), "Erreur HTTP 502 \u2014 " + cut);
    // A string message pulled out of the JSON object is cut by the same rule as a raw body.
    EXPECT_EQ(server_error_text(401, R"({"message":")" + body + R"("})"), "Serveur (401) : " + cut);
    // Up to the bound a body is quoted whole.
    const std::string at_bound = body.substr(0, 4092) + "abcd";
    EXPECT_EQ(status_error_text(500, at_bound), "Erreur HTTP 500 \u2014 " + at_bound);

    // The JSON reader's own description quotes the token it stopped in: cut too.
    const auto bad = parse_check_update_response("{\"status\":\"" + body + "\x01\"}");
    ASSERT_FALSE(bad);
    // The extra three bytes leave room for the trailing ellipsis.
    EXPECT_LE(bad.error().size(), JSON_FAULT_MAX_BYTES + 3);
    EXPECT_TRUE(bad.error().ends_with("\u2026")) << bad.error().substr(0, 200);
}

// transfer_coding_refusal accepts only chunked, in any letter case. Surrounding spaces and empty
// list elements are ignored, and an empty header is accepted. Any other coding is refused, even
// next to chunked or with a parameter, and the message quotes the header value exactly as
// received.
TEST(AnswerRules, TransferCodingsButChunked) {
    for (const char* accepted : {"chunked", "Chunked", " chunked ", "chunked, ", ",chunked", ""})
        EXPECT_EQ(transfer_coding_refusal(accepted), std::nullopt) << accepted;
    for (const char* refused : {"gzip", "gzip, chunked", "x-gzip,chunked", "deflate", "compress", "identity",
                                "chunked, gzip", "chunked;q=1", "br, chunked"})
        EXPECT_EQ(transfer_coding_refusal(refused),
                  fmt::format("Réponse refusée : codage de transfert « {} » non pris en charge", refused))
            << refused;
}
