// Every reader of outside JSON: too deep a nesting and a NUL byte are ordinary faults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "support/memory_room.hpp"
#include "legacy/backup/params.hpp"
#include "updater/api/records.hpp"
#include "updater/api/requests.hpp"
#include "updater/api/update_config.hpp"
#include "updater/install/schema_sync.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

using namespace orvalis;

namespace {

// Opens `depth` levels and then closes them; for example, nested(3) is `[[[]]]`, and each of the
// `depth` brackets counts as one level.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// `{"k":{"k":...{}...}}`, `depth` objects in all.
std::string nested_objects(std::size_t depth) {
    // Builds `depth - 1` openers `{"k":`, the innermost `{}` and the matching closers; for
    // example, depth 2 gives `{"k":{}}`. `depth` must be at least 1.
    std::string s;
    for (std::size_t i = 1; i < depth; ++i) s += "{\"k\":";
    s += "{}";
    s += std::string(depth - 1, '}');
    return s;
}

// One reader under test. Its name is the trace, and in the fault-text test it also picks the
// record wording.
struct Reader {
    const char* name;
    std::string valid;  // an object the reader accepts; hostile forms are built from it
    std::function<Result<void>(std::string_view)> read;
};

// Drops the read value and keeps only success or the fault text, so readers with different result
// types fit one signature.
template <class R>
Result<void> accepted(const R& r) {
    if (!r) return fail(r.error());
    return {};
}

// The two generic readers, the schema document, the backup parameters, the update configuration
// and the server's check answer, each with a minimal object it accepts.
std::vector<Reader> readers() {
    return {
        {"parse_json", R"({"a":1})", [](std::string_view t) { return accepted(parse_json(t)); }},
        {"parse_json_sorted", R"({"a":1})", [](std::string_view t) { return accepted(parse_json_sorted(t)); }},
        {"schema document", R"({"tables":{}})",
         [](std::string_view t) { return accepted(install::read_schema_document(std::string(t))); }},
        {"params.json", R"({"backup_dir":"a"})", [](std::string_view t) { return accepted(backup::parse_params(t)); }},
        {"update_config.json", R"({"secret_key":"k","last_check":null})",
         [](std::string_view t) { return accepted(updater::parse_update_config(t)); }},
        {"check answer", R"({"status":"ok","update_available":false,"current_version":"1.0"})",
         [](std::string_view t) { return accepted(updater::parse_check_update_response(t)); }},
    };
}

// The valid object with one more member, whose value is `value`, in front.
std::string with_member(const std::string& valid, const std::string& value) {
    // Replaces the valid object's `{` by `{"zz":value,`; for example, `{"a":1}` with `[]` gives
    // `{"zz":[],"a":1}`. `valid` must start with `{`, and the value's levels come on top of the
    // outer object's one.
    return "{\"zz\":" + value + "," + valid.substr(1);
}

}  // namespace

TEST(JsonLimits, HostileTextsAreFaults) {
    using namespace std::string_literals;
    struct Hostile {
        const char* what;
        std::function<std::string(const std::string&)> make;
        const char* names;  // part of the fault text
    };
    // nested(JSON_MAX_DEPTH) inside the outer object makes JSON_MAX_DEPTH + 1 levels, one over the
    // limit. The `s` literals keep the NUL byte inside the string instead of ending the text
    // there.
    const Hostile hostile[] = {
        {"60,000 nested arrays", [](const std::string& v) { return with_member(v, nested(60000)); }, "imbrication"},
        {"60,000 nested objects", [](const std::string& v) { return with_member(v, nested_objects(60000)); },
         "imbrication"},
        {"one level too many", [](const std::string& v) { return with_member(v, nested(JSON_MAX_DEPTH)); },
         "imbrication"},
        {"NUL and garbage after the value", [](const std::string& v) { return v + "\0garbage"s; }, "nul"},
        {"NUL alone after the value", [](const std::string& v) { return v + "\0"s; }, "nul"},
        {"NUL after blanks", [](const std::string& v) { return v + " \n\0}"s; }, "nul"},
    };
    for (const auto& r : readers()) {
        SCOPED_TRACE(r.name);
        // The plain valid text must pass first, so any fault below comes from the hostile change
        // alone.
        ASSERT_TRUE(r.read(r.valid)) << r.read(r.valid).error();
        // The limit itself is accepted: the member adds its levels to the outer object's one.
        const auto at_limit = with_member(r.valid, nested(JSON_MAX_DEPTH - 1));
        EXPECT_TRUE(r.read(at_limit)) << r.read(at_limit).error();
        for (const auto& h : hostile) {
            SCOPED_TRACE(h.what);
            auto got = r.read(h.make(r.valid));
            ASSERT_FALSE(got);
            // Failing is not enough: the fault text must name the cause, so a too deep text is not
            // reported as some other fault.
            EXPECT_NE(got.error().find(h.names), std::string::npos) << got.error();
        }
    }
}

// The faults the readers share, each reader in its own words, and the JSON reader's own fault
// without its internal tag; the faults of a reader's own rule are placed in the same words.
TEST(JsonLimits, FaultTextsInEachReadersWords) {
    using namespace std::string_literals;
    // The same limit in two wordings. Document readers put the limit in parentheses and the place
    // after `à la ligne`; record readers use a comma and put the place in parentheses.
    const std::string document_deep = fmt::format("imbrication trop profonde (plus de {} niveaux)", JSON_MAX_DEPTH);
    const std::string record_deep = fmt::format("imbrication trop profonde, plus de {} niveaux", JSON_MAX_DEPTH);
    // `{"zz":` and then the arrays, up to the one too many.
    const std::size_t deep_column = 6 + JSON_MAX_DEPTH;
    // Worked place: `{"zz":` takes columns 1 to 6, and bracket k sits at column 6 + k at level k +
    // 1. The first level over the limit is therefore bracket JSON_MAX_DEPTH, at column 6 +
    // JSON_MAX_DEPTH.
    for (const auto& r : readers()) {
        SCOPED_TRACE(r.name);
        const bool record = r.name == "update_config.json"s || r.name == "check answer"s;
        const auto place = [record](std::size_t line, std::size_t col) {
            return record ? fmt::format(" (ligne {}, colonne {})", line, col)
                          : fmt::format(" à la ligne {}, colonne {}", line, col);
        };
        const std::pair<std::string, std::string> cases[] = {
            {with_member(r.valid, nested(JSON_MAX_DEPTH)),
             (record ? record_deep : document_deep) + place(1, deep_column)},
            {r.valid + "\n\0x"s, "caractère nul après la valeur JSON" + place(2, 1)},
            {"{",
             "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
             "expected string literal"},
        };
        for (const auto& [text, error] : cases) {
            auto got = r.read(text);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), error);
        }
    }
    EXPECT_EQ(backup::parse_params("\n\n  {\"k\":1,\"k\":2}").error(), "membre `k` en double à la ligne 3, colonne 12");
    // In the record wording the duplicate is placed at column 34, the closing quote of the second
    // value rather than of the key.
    EXPECT_EQ(updater::parse_update_config(R"({"secret_key":"k","secret_key":"k"})").error(),
              "membre secret_key en double (ligne 1, colonne 34)");
    EXPECT_EQ(updater::parse_check_update_response("\n[1,2,3,4,5,6,7,8,9]").error(),
              "tableau de plus de 8 valeurs (ligne 2, colonne 19)");
}

// parse_json keeps a duplicate member at its first place with its last value. parse_json_sorted
// orders keys at every level and also keeps the last value.
TEST(JsonLimits, GenericValues) {
    auto ordered = parse_json(R"({"b":1,"a":[true,null],"b":2})");
    ASSERT_TRUE(ordered) << ordered.error();
    EXPECT_EQ(to_compact(*ordered), R"({"b":2,"a":[true,null]})");
    auto sorted = parse_json_sorted(R"({"b":1,"a":{"d":1,"c":2},"b":3})");
    ASSERT_TRUE(sorted) << sorted.error();
    EXPECT_EQ(sorted->dump(), R"({"a":{"c":2,"d":1},"b":3})");
    // An empty text, an unclosed object, trailing text, a trailing comma and invalid UTF-8 all
    // fail with no `[json.exception` tag in the fault text.
    for (const char* bad : {"", "{", "{} x", "[1,]", "\"\xC3\""}) {
        SCOPED_TRACE(bad);
        auto r = parse_json(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
}

// A body that is too deep, or has a NUL after the value, yields no message of its own: the answer
// text equals the plain status text.
TEST(JsonLimits, ServerAnswersTooDeepFollowThePlainRule) {
    const std::string body = R"({"message":"x","n":)" + nested(60000) + "}";
    EXPECT_EQ(updater::server_error_text(500, body), updater::status_error_text(500, body));
    EXPECT_EQ(updater::server_error_text(500, std::string(R"({"message":"x"})") + '\0' + "y"),
              updater::status_error_text(500, std::string(R"({"message":"x"})") + '\0' + "y"));
}

// The shared reader reads as nlohmann's reader does: the same texts accepted, the same values,
// and for a faulty text nlohmann's own description of the fault, at its place (fuzz/json_reader
// compares them on any text).
TEST(JsonLimits, TheSharedReaderReadsAsNlohmannDoes) {
    using namespace std::string_literals;
    // A byte order mark, integers past both 64-bit ends, an underflowing exponent, negative zero,
    // every escape and a surrogate pair are all accepted.
    const std::string accepted[] = {
        R"({"a":[1,-2,3.5e10,"x\u00e9\ud83d\ude00",true,false,null,{}],"b":{"c":[]}})",
        "\xEF\xBB\xBF [18446744073709551616, -9223372036854775809, 1e-400, 0.0, -0, 1E+2] ",
        R"(["\/\b\f\n\r\t\"\\", "\u0000"])",
        "\t\r\n[\n]\r\n",
    };
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        auto ours = parse_json_sorted(text);
        ASSERT_TRUE(ours) << ours.error();
        // nlohmann::json keeps object keys sorted, the same order parse_json_sorted gives, so the
        // two values compare equal.
        EXPECT_EQ(*ours, nlohmann::json::parse(text));
    }
    const std::string faulty[] = {
        "",
        "[1,]",
        "[01]",
        "[-]",
        "[1.]",
        "[.5]",
        "\"\xC3\"",
        "\"a\x01\"",
        "\"\\x\"",
        "tru",
        "{\"a\" 1}",
        "[184\"6 x]",
        R"({"\uDC00":1})",
        R"("\uD83D\u0041")",
        "\"\xED\xA0\x80\"",
        "[1e400]",
        "\xEF\xBB",
        "[1,2,3",
        "{\"a\":1,}",
        "[1] x",
    };
    for (const auto& text : faulty) {
        SCOPED_TRACE(text);
        std::string theirs;
        try {
            const auto parsed = nlohmann::json::parse(text);
            ADD_FAILURE() << "accepted: " << parsed.dump();
        } catch (const nlohmann::json::exception& e) {
            // json_fault_text turns nlohmann's exception text into the shared reader's form, so
            // the two can be compared as strings.
            theirs = json_fault_text(e.what());
        }
        // An empty text means nlohmann accepted the input or gave no description; the test stops
        // rather than compare against nothing.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(parse_json_sorted(text).error(), theirs);
    }
}

// Past long strings, numbers, blanks and runs of brackets, a fault is described as nlohmann's
// reader describes it in the whole text: its place, and the characters it quotes (from its last
// string or number on, cut at the description's bound).
TEST(JsonLimits, FaultsFarIntoTheTextAreDescribedAsNlohmannDoes) {
    // Repeats `unit` until the text holds at least `bytes`, so the result may run past by less
    // than one unit.
    const auto many = [](std::string_view unit, std::size_t bytes) {
        std::string s;
        while (s.size() < bytes) s += unit;
        return s;
    };
    constexpr std::size_t long_run = 20'000;
    // Each fault sits after a long run of one kind. The place and the quoted last read therefore
    // come from far into the text and are cut at the description's bound.
    const std::string faulty[] = {
        "[" + many("[],", long_run) + "x",
        "[" + many("[],", 3000) + "x",
        "\n\n [" + many(" \n", long_run) + "x",
        "\"" + many("a", long_run) + "\x01\"",
        "[\"" + many("\xC3\xA9", long_run) + "\\x\"]",
        "\"" + many("\\n\\u00e9", long_run) + "\\uD800\\u0041\"",
        "{\"a\" \"" + many("b", long_run) + "\"}",
        "{\"a\" \"" + many("b", long_run) + "\x02\"}",
        "[\"" + many("z", long_run) + "\"]  x",
        "[" + many("7", long_run) + ".x]",
        "[1." + many("7", long_run) + "e+x]",
        "[1.e" + many("7", long_run) + "]",
        "[\"\"" + many("5", long_run) + "]",
        "[-" + many("1", long_run) + "." + many("2", long_run) + "e" + many("3", long_run) + "x",
        "[1" + many("0", long_run) + "]",
        "[" + many("{\"k\":[true,null],", long_run) + "}",
        "\n\n  [1,\n  " + many("[", 200) + "\"" + many("q", 9000) + "\",\n \x01",
        "[1\n}",
        "{1\n",
        "[\"" + many("a", 10'000) + "\"\n]x",
    };
    for (const auto& text : faulty) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string theirs;
        try {
            const auto parsed = nlohmann::json::parse(text);
            ADD_FAILURE() << "accepted: " << parsed.dump().substr(0, 40);
        } catch (const nlohmann::json::exception& e) {
            theirs = json_fault_text(e.what());
        }
        EXPECT_EQ(parse_json_sorted(text).error(), theirs);
    }
}

// The description of a fault at the end of 32 MiB of `[[],[],...` costs no copy of them.
TEST(JsonLimits, AFaultFarIntoTheTextIsDescribedInLittleMemory) {
    // About 32 MiB of `,[]` followed by `,x`. The fault is the last character of a single line, so
    // its column is text.size().
    std::string text = "[[]";
    while (text.size() < (std::size_t{32} << 20)) text += ",[]";
    text += ",x";
    // The expected description quotes the whole text, is cut to JSON_FAULT_MAX_BYTES, and is built
    // outside the measured expression.
    const std::string expected = text::shortened(
        fmt::format(
            "parse error at line 1, column {}: syntax error while parsing value - invalid literal; last read: '{}'",
            text.size(), text),
        JSON_FAULT_MAX_BYTES);
    EXPECT_WITHIN_ROOM(std::size_t{8} << 20, [&] {
        // The text is moved in, and the 8 MiB room is far below its size. Neither a second copy of
        // the text nor a tree of its arrays would fit.
        auto doc = install::read_schema_document(std::move(text));
        return !doc && doc.error() == expected;
    }());
}

// The message of an error answer is read without a tree of the other values.
TEST(JsonLimits, TheServersMessageIsReadInLittleMemory) {
    // The body is grown to 64 bytes under MAX_ERROR_BODY_BYTES, so the closing `message` member
    // still lies within that bound.
    std::string body = R"({"n":[[])";
    while (body.size() < updater::MAX_ERROR_BODY_BYTES - 64) body += ",[]";
    body += R"(],"message":"Maintenance"})";
    EXPECT_WITHIN_ROOM(std::size_t{4} << 20, updater::server_error_text(503, body) == "Serveur (503) : Maintenance");
}

namespace {

// Each event of a reading as a line, strings as views or as the copies other readers take.
template <bool Views>
struct Journal : jsonsax::SaxCore {
    static constexpr bool takes_views = Views;
    // Uses the document wording for faults, the same wording as the whole-text reading it is
    // compared with.
    explicit Journal(std::string_view text) : SaxCore(text, jsonsax::DOCUMENT_WORDS) {}
    std::string lines;
    bool null() { return add("null"); }
    bool boolean(bool v) { return add(v ? "true" : "false"); }
    // Each event line ends with the position read() gives, and strings and keys also carry
    // string_start(). The comparisons therefore cover places as well as values.
    bool number_integer(number_integer_t v) { return add(fmt::format("i{} @{}", v, read())); }
    bool number_unsigned(number_unsigned_t v) { return add(fmt::format("u{} @{}", v, read())); }
    bool number_float(number_float_t v, const string_t& s) { return add(fmt::format("f{} {} @{}", v, s, read())); }
    bool string(std::conditional_t<Views, std::string_view, std::string&> v) {
        return add(fmt::format("s{} @{}-{}", v, string_start(), read()));
    }
    bool key(std::conditional_t<Views, std::string_view, std::string&> v) {
        return add(fmt::format("k{} @{}-{}", v, string_start(), read()));
    }
    // enter() may refuse a level, which stops the reading; this is how a too deep text shows up in
    // the journal.
    bool start_object(std::size_t) { return enter() && add("{"); }
    bool end_object() {
        leave();
        return add("}");
    }
    bool start_array(std::size_t) { return enter() && add("["); }
    bool end_array() {
        leave();
        return add("]");
    }
    bool add(std::string_view e) {
        lines.append(e);
        lines.push_back('\n');
        return true;
    }
};

template <bool Views>
std::string journal_whole(std::string_view text) {
    Journal<Views> j(text);
    const auto r = jsonsax::sax_read(j);
    return j.lines + (r ? "ok" : "error: " + r.error());
}

// Feeds growing prefixes, each `step` bytes longer, then finishes with the whole text; for
// example, 12 bytes in steps of 5 feed 5 and 10 bytes, then finish at 12. Texts no longer than
// `step`, the empty one included, go straight to finish. The journal starts on an empty view
// because the feed supplies the text.
std::string journal_in_pieces(std::string_view text, std::size_t step) {
    Journal<true> j({});
    jsonsax::SaxFeed<Journal<true>> feed(j);
    for (std::size_t end = step; end < text.size(); end += step) feed.feed(text.substr(0, end));
    const auto r = feed.finish(text);
    return j.lines + (r ? "ok" : "error: " + r.error());
}

}  // namespace

// The reading as the text arrives, and with strings as views, gives the same events at the same
// places, and the same faults, as the reading of the whole text.
TEST(JsonLimits, TheSharedReaderReadsTheTextAsItArrives) {
    using namespace std::string_literals;
    // Valid and faulty texts alike, among them a NUL after the value and one level too deep, so
    // faults and their places are compared too.
    const std::string texts[] = {
        R"({"a":[1,-2,3.5e10,"x\u00e9\ud83d\ude00",true,false,null,{}],"b":{"c":[]}})",
        "\xEF\xBB\xBF [18446744073709551616, -9223372036854775809, 1e-400, 0.0, -0, 1E+2] ",
        R"(["\/\b\f\n\r\t\"\\", "\u0000", "a long string without escapes that goes on"])",
        "\t\r\n[\n]\r\n",
        " 12345678901234567890 ",
        "\"\xF0\x9F\x98\x80\xE2\x82\xAC\"",
        "",
        "[1,]",
        "[01]",
        "[1.]",
        "\"\xC3\"",
        "\"a\x01\"",
        "tru",
        "{\"a\" 1}",
        R"({"\uDC00":1})",
        R"("\uD83D\u0041")",
        "[1e400]",
        "\xEF\xBB",
        "[1,2,3",
        "[1] x",
        "[1]\0x"s,
        "{\"k\":" + nested(JSON_MAX_DEPTH) + "}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The copy-taking whole reading is the reference for the view reading and for every step
        // size.
        const std::string whole = journal_whole<false>(text);
        EXPECT_EQ(journal_whole<true>(text), whole);
        for (const std::size_t step : {1u, 2u, 5u, 13u}) EXPECT_EQ(journal_in_pieces(text, step), whole) << step;
    }
}
