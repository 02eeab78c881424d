#include "util/json_sax.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>

#include <algorithm>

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

// nlohmann's reader run again over a faulty text, for its description of the fault.
struct FaultWords {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
    std::optional<std::string> fault;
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        fault = json_fault_text(ex.what());
        return false;
    }
};

std::optional<std::string> nlohmann_fault(std::string_view text) {
    FaultWords words;
    try {
        nlohmann::json::sax_parse(text.begin(), text.end(), &words, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return json_fault_text(e.what());
    }
    return words.fault;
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

Result<void> SaxCore::conclude(Outcome outcome, std::size_t fault_at, bool whole) {
    if (outcome == Outcome::Fault && !fault_) {
        // nlohmann's words for it: from the text up to a little past the fault (what its reader
        // needs to reach the same place), else the whole text.
        const std::size_t upto = fault_reach(text_, fault_at);
        fault_ = nlohmann_fault(text_.substr(0, upto));
        if (!fault_ && upto < text_.size()) fault_ = nlohmann_fault(text_);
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
