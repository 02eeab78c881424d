#include "util/json_sax.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <vector>

#include "util/text.hpp"

namespace orvalis {

std::string json_fault_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The reader quotes the token it stopped in, which may be a whole long string of the text.
    return text::shortened(what, JSON_FAULT_MAX_BYTES);
}

namespace jsonsax {

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

std::string SaxCore::placed(std::string_view what, std::size_t offset) const {
    const auto [line, col] = line_column(text_, offset);
    return fmt::format("{}{}", what, fmt::vformat(fmt::string_view(words_->place), fmt::make_format_args(line, col)));
}

bool SaxCore::refuse(std::string_view what) {
    if (!fault_) fault_ = placed(what, read_);
    return false;
}

bool SaxCore::too_deep() {
    return refuse(fmt::vformat(fmt::string_view(words_->too_deep), fmt::make_format_args(JSON_MAX_DEPTH)));
}

namespace {

// nlohmann's reader run over a text, for its description of the fault it finds there.
struct FaultWords {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
    std::optional<std::string> what;  // the exception's text, its tag included
    std::string quoted;               // the characters it quotes ("last read")
    std::size_t read = 0;             // how many characters it had read
    bool thrown = false;              // an exception came out of the reader instead
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }
    bool key(string_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
        what = ex.what();
        quoted = last_token;
        read = position;
        return false;
    }
};

FaultWords nlohmann_read(std::string_view text) {
    FaultWords words;
    try {
        nlohmann::json::sax_parse(text.begin(), text.end(), &words, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        words.what = e.what();
        words.thrown = true;
    }
    return words;
}

// The C locale's number reading, whatever the program's locale says of the decimal point.
locale_t c_numeric_locale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// How far nlohmann's reader reads to find the fault found at `at`: to the end of the token
// that begins there (a string to its closing quote, a number to its last character), and a
// little beyond.
std::size_t fault_reach(std::string_view t, std::size_t at) {
    std::size_t end = at;
    if (end < t.size() && t[end] == '"') {
        for (++end; end < t.size() && t[end] != '"'; ++end)
            if (t[end] == '\\') ++end;
    } else {
        while (end < t.size() &&
               (reading::is_digit(t[end]) || std::string_view("+-.eE").find(t[end]) != std::string_view::npos))
            ++end;
    }
    return std::min(t.size(), end + 64);
}

// The most of the characters nlohmann's reader quotes that can show in a fault's description.
constexpr std::size_t QUOTED_MAX = JSON_FAULT_MAX_BYTES + 8;
// A string or a run of digits longer than this is read again without its middle.
constexpr std::size_t LONG_TOKEN = 2 * JSON_FAULT_MAX_BYTES;
constexpr std::size_t RUN_KEPT = 32;  // digits kept at each end of such a run

// Characters as nlohmann's reader quotes them: a control character as <U+XXXX>.
void append_quoted(std::string& out, std::string_view chars) {
    for (const char c : chars) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x1F)
            out += fmt::format("<U+{:04X}>", static_cast<unsigned>(u));
        else
            out.push_back(c);
    }
}

// The length of the character of a string at `k` (a byte, a UTF-8 sequence, an escape, a pair
// of surrogate escapes); 0 at the closing quote, at the end, or where the string goes wrong.
std::size_t string_character(std::string_view t, std::size_t k) {
    if (k >= t.size()) return 0;
    const auto c = static_cast<unsigned char>(t[k]);
    if (c == '"' || c < 0x20) return 0;
    if (c >= 0x80) return text::utf8_length(t, k);
    if (c != '\\') return 1;
    if (k + 1 >= t.size()) return 0;
    const char e = t[k + 1];
    if (e != '\0' && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) return 2;
    if (e != 'u') return 0;
    const auto cp = reading::hex4(t, k + 2);
    if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return 0;
    if (*cp < 0xD800 || *cp > 0xDBFF) return 6;
    const auto low = t.substr(k + 6, 2) == "\\u" ? reading::hex4(t, k + 8) : std::nullopt;
    return low && *low >= 0xDC00 && *low <= 0xDFFF ? 12 : 0;
}

// Of the string that opens at `quote`: where it ends (its closing quote, or where it goes
// wrong), and the start of its last character that begins 16 bytes or more before that. From
// there, inside a string, nlohmann's reader reads the rest as it does in the whole string.
std::pair<std::size_t, std::size_t> string_end_and_tail(std::string_view t, std::size_t quote) {
    std::array<std::size_t, 32> starts{};  // of the last characters, round
    std::size_t count = 0;
    std::size_t k = quote + 1;
    for (;;) {
        starts[count++ % starts.size()] = k;
        const std::size_t len = string_character(t, k);
        if (len == 0) break;
        k += len;
    }
    for (std::size_t j = 1; j <= std::min(count, starts.size()); ++j)
        if (const std::size_t s = starts[(count - j) % starts.size()]; s + 16 <= k) return {k, s};
    return {k, quote + 1};
}

// What nlohmann's reader is first given to stand where the fault is, by what its parser expects
// there, and the characters of it that it quotes after (from the last string or number in it).
struct Lead {
    std::string_view text, quoted;
};

Lead lead_for(char expects, char closer) {
    switch (expects) {
        case 'b': return {"", ""};
        case 'k': return {R"({"":0,)", "0,"};
        case ':': return {R"({"")", R"("")"};
        case ',':
            if (closer == ']') return {"[\"\"", R"("")"};
            if (closer == '}') return {R"({"":"")", R"("")"};
            return {R"("")", R"("")"};
        default:
            if (closer == ']') return {"[0,", "0,"};
            if (closer == '}') return {R"({"":)", R"("":)"};
            return {" ", " "};
    }
}

// What nlohmann's reader reads again: the lead, then the text from the token on, the middle of a
// long string or of a long run of digits in that token left out.
struct Window {
    struct Gap {
        std::size_t at;        // where, in the window
        std::size_t left_out;  // how many bytes of the text
    };
    std::string text;
    std::size_t lead = 0;
    std::vector<Gap> gaps;
};

Window fault_window(std::string_view t, const SaxCore::FaultPlace& f, const Lead& lead) {
    Window w;
    w.text.assign(lead.text);
    w.lead = lead.text.size();
    const std::size_t upto = std::max(fault_reach(t, f.at), std::min(f.token, t.size()));
    std::size_t k = std::min(f.token, upto);
    if (k < upto && t[k] == '"') {
        if (const auto [end, tail] = string_end_and_tail(t, k); end - k > LONG_TOKEN && tail < upto) {
            w.text.push_back('"');
            w.gaps.push_back({w.text.size(), tail - (k + 1)});
            k = tail;
        }
    } else if (k < upto && (t[k] == '-' || reading::is_digit(t[k]))) {
        for (std::size_t i = k;
             i < upto && (reading::is_digit(t[i]) || std::string_view("+-.eE").find(t[i]) != std::string_view::npos);) {
            std::size_t r = i;
            while (r < upto && reading::is_digit(t[r])) ++r;
            if (r - i > LONG_TOKEN) {
                w.text.append(t.substr(k, i + RUN_KEPT - k));
                w.gaps.push_back({w.text.size(), r - i - 2 * RUN_KEPT});
                k = r - RUN_KEPT;
            }
            i = r == i ? i + 1 : r;
        }
    }
    w.text.append(t.substr(k, upto - k));
    return w;
}

// A description of nlohmann's reader with its place: "parse error at line L, column C: REST".
struct Placed {
    std::size_t line = 0, col = 0;
    std::string_view rest;
};

std::optional<Placed> read_place(std::string_view what) {
    constexpr std::string_view head = "parse error at line ", middle = ", column ", tail = ": ";
    if (!what.starts_with(head)) return std::nullopt;
    Placed p;
    const char* const end = what.data() + what.size();
    const auto after = [end](const char* at) { return std::string_view(at, static_cast<std::size_t>(end - at)); };
    auto r = std::from_chars(what.data() + head.size(), end, p.line);
    if (r.ec != std::errc() || !after(r.ptr).starts_with(middle)) return std::nullopt;
    r = std::from_chars(r.ptr + middle.size(), end, p.col);
    if (r.ec != std::errc() || !after(r.ptr).starts_with(tail)) return std::nullopt;
    p.rest = after(r.ptr + tail.size());
    return p;
}

bool starts_string_or_number(std::string_view t, std::size_t at) {
    return at < t.size() && (t[at] == '"' || t[at] == '-' || reading::is_digit(t[at]));
}

// nlohmann's description of the fault at `f`, as its reader gives it for the whole text, from a
// reading of a few bytes there: none when that reading finds no fault.
std::optional<std::string> describe_fault(std::string_view t, const SaxCore::FaultPlace& f) {
    // The number itself is all the description holds.
    if (f.overflow)
        return json_fault_text(fmt::format("number overflow parsing '{}'", t.substr(f.token, f.at - f.token)));
    const Lead lead = lead_for(f.expects, f.closer);
    const Window w = fault_window(t, f, lead);
    const FaultWords got = nlohmann_read(w.text);
    if (!got.what) return std::nullopt;
    if (got.thrown) return json_fault_text(*got.what);
    std::string_view what = *got.what;
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    const auto placed = read_place(what);
    if (!placed) return text::shortened(what, JSON_FAULT_MAX_BYTES);
    const auto [line, col, rest] = *placed;

    // The place in the text: the token stands at the lead's end, on the first line of the window.
    const auto [token_line, token_col] = line_column(t, f.token);
    std::size_t left_out = 0;
    for (const auto& gap : w.gaps)
        if (got.read > gap.at) left_out += gap.left_out;
    // After a line feed the column is the same; a line feed read and put back leaves column 0.
    const bool same_line = line == 1 && col >= w.lead;
    std::string out = fmt::format("parse error at line {}, column {}: ", token_line + line - 1,
                                  same_line ? token_col + (col - w.lead) + left_out : col);

    // The characters it quotes run from where it last began a string or number.
    const std::string needle = fmt::format("; last read: '{}'", got.quoted);
    const auto quote = rest.find(needle);
    if (quote == std::string_view::npos) {
        out += rest;
        return text::shortened(out, JSON_FAULT_MAX_BYTES);
    }
    out += rest.substr(0, quote);
    out += "; last read: '";
    const bool own = starts_string_or_number(t, f.token);
    const std::size_t from = own ? f.token : std::min(f.last_string_or_number, f.token);
    const std::string_view in_window = own || !std::string_view(got.quoted).starts_with(lead.quoted)
                                           ? std::string_view(got.quoted)
                                           : std::string_view(got.quoted).substr(lead.quoted.size());
    if (left_out > 0 || f.token - from > QUOTED_MAX) {
        // They are longer than the description keeps.
        append_quoted(out, t.substr(from, QUOTED_MAX));
    } else {
        append_quoted(out, t.substr(from, f.token - from));
        out += in_window;
        out += '\'';
        out += rest.substr(quote + needle.size());
    }
    return text::shortened(out, JSON_FAULT_MAX_BYTES);
}

// The description of nlohmann's reader of a whole text, for a fault that the reading of a few
// bytes did not find.
std::optional<std::string> whole_text_fault(std::string_view text) {
    // Beyond this, its copy of what it reads would cost more than the text.
    constexpr std::size_t WHOLE_MAX = std::size_t{64} << 10;
    if (text.size() > WHOLE_MAX) return std::nullopt;
    const FaultWords got = nlohmann_read(text);
    if (!got.what) return std::nullopt;
    return json_fault_text(*got.what);
}

}  // namespace

namespace reading {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

double c_strtod(const std::string& token) { return strtod_l(token.c_str(), nullptr, c_numeric_locale()); }

}  // namespace reading

Result<void> SaxCore::conclude(Outcome outcome, const FaultPlace& place, bool whole) {
    if (outcome == Outcome::Fault && !fault_) {
        fault_ = describe_fault(text_, place);
        if (!fault_) fault_ = whole_text_fault(text_);
        if (!fault_) fault_ = std::string(words_->invalid);
    }
    if (outcome != Outcome::Read || fault_) return fail(fault_ ? *fault_ : std::string(words_->invalid));
    // The reader takes a NUL byte for the end of the text, so it never saw what follows one.
    if (whole) {
        if (const auto nul = text_.find('\0'); nul != std::string_view::npos)
            return fail(placed("caractère nul après la valeur JSON", nul + 1));
    }
    return {};
}

}  // namespace jsonsax
}  // namespace orvalis
