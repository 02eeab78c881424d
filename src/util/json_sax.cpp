#include "util/json_sax.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <charconv>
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

bool SaxCore::enter() {
    if (depth_ >= JSON_MAX_DEPTH)
        return refuse(fmt::vformat(fmt::string_view(words_->too_deep), fmt::make_format_args(JSON_MAX_DEPTH)));
    ++depth_;
    return true;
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// How far nlohmann's reader reads to find the fault found at `at`: to the end of the token
// that begins there (a string to its closing quote, a number to its last character), and a
// little beyond.
std::size_t fault_reach(std::string_view t, std::size_t at) {
    std::size_t end = at;
    if (end < t.size() && t[end] == '"') {
        for (++end; end < t.size() && t[end] != '"'; ++end)
            if (t[end] == '\\') ++end;
    } else {
        while (end < t.size() && (is_digit(t[end]) || std::string_view("+-.eE").find(t[end]) != std::string_view::npos))
            ++end;
    }
    return std::min(t.size(), end + 64);
}

}  // namespace

// One pass over the text. Where a handler's event comes, the count of what has been read stands
// where nlohmann's reader would have it: just past the token, and one character further after a
// number (which that reader knows to have ended only by reading what follows).
class Reader {
public:
    Reader(SaxCore& core, Events& events) : t_(core.text_), core_(core), ev_(events) {}

    enum class Outcome { Read, Stopped, Fault };

    Outcome run() {
        if (!t_.empty() && static_cast<unsigned char>(t_[0]) == 0xEF) {
            if (t_.substr(0, 3) != "\xEF\xBB\xBF") return fault();
            i_ = 3;
        }
        std::vector<bool> open;  // true: an array
        for (;;) {
            // A value.
            blanks();
            if (at_end()) return fault();
            switch (t_[i_]) {
                case '{':
                    past(i_ + 1);
                    if (!ev_.start_object()) return Outcome::Stopped;
                    blanks();
                    if (i_ < t_.size() && t_[i_] == '}') {
                        past(i_ + 1);
                        if (!ev_.end_object()) return Outcome::Stopped;
                        break;
                    }
                    if (auto o = member_key(); o != Outcome::Read) return o;
                    open.push_back(false);
                    continue;
                case '[':
                    past(i_ + 1);
                    if (!ev_.start_array()) return Outcome::Stopped;
                    blanks();
                    if (i_ < t_.size() && t_[i_] == ']') {
                        past(i_ + 1);
                        if (!ev_.end_array()) return Outcome::Stopped;
                        break;
                    }
                    open.push_back(true);
                    continue;
                case '"':
                    if (!string()) return fault();
                    if (!ev_.string(buf_)) return Outcome::Stopped;
                    break;
                case 't':
                    if (!literal("true")) return fault();
                    if (!ev_.boolean(true)) return Outcome::Stopped;
                    break;
                case 'f':
                    if (!literal("false")) return fault();
                    if (!ev_.boolean(false)) return Outcome::Stopped;
                    break;
                case 'n':
                    if (!literal("null")) return fault();
                    if (!ev_.null()) return Outcome::Stopped;
                    break;
                default:
                    if (auto o = number(); o != Outcome::Read) return o;
                    break;
            }
            // After a value: the next one, or the ends of what holds it.
            for (;;) {
                blanks();
                if (open.empty()) return at_end() ? Outcome::Read : fault();
                if (at_end()) return fault();
                const char c = t_[i_];
                if (c == ',') {
                    past(i_ + 1);
                    if (!open.back()) {
                        blanks();
                        if (auto o = member_key(); o != Outcome::Read) return o;
                    }
                    break;
                }
                if (c != (open.back() ? ']' : '}')) return fault();
                past(i_ + 1);
                if (!(open.back() ? ev_.end_array() : ev_.end_object())) return Outcome::Stopped;
                open.pop_back();
            }
        }
    }

    // Where the fault was found.
    std::size_t fault_at() const { return i_; }

private:
    // nlohmann's reader takes a NUL byte outside a string for the end of the text.
    bool at_end() const { return i_ >= t_.size() || t_[i_] == '\0'; }
    void blanks() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    void past(std::size_t end) {
        i_ = end;
        if (end > core_.read_) core_.read_ = end;
    }
    Outcome fault() { return Outcome::Fault; }

    // `"name"`, its event, then the ":" after it.
    Outcome member_key() {
        if (i_ >= t_.size() || t_[i_] != '"' || !string()) return fault();
        if (!ev_.key(buf_)) return Outcome::Stopped;
        blanks();
        if (i_ >= t_.size() || t_[i_] != ':') return fault();
        past(i_ + 1);
        return Outcome::Read;
    }

    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        past(i_ + word.size());
        return true;
    }

    // The string at i_ (its opening quote) into buf_.
    bool string() {
        std::size_t i = i_ + 1;
        buf_.clear();
        for (;;) {
            const std::size_t run = i;
            while (i < t_.size()) {
                const auto c = static_cast<unsigned char>(t_[i]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i;
            }
            buf_.append(t_.data() + run, i - run);
            if (i >= t_.size()) return stop_at(i);
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"') {
                past(i + 1);
                return true;
            }
            if (c < 0x20) return stop_at(i);
            if (c >= 0x80) {
                const std::size_t n = text::utf8_length(t_, i);
                if (n == 0) return stop_at(i);
                buf_.append(t_.data() + i, n);
                i += n;
                continue;
            }
            // An escape.
            if (i + 1 >= t_.size()) return stop_at(i + 1);
            const char e = t_[i + 1];
            i += 2;
            switch (e) {
                case '"': buf_.push_back('"'); break;
                case '\\': buf_.push_back('\\'); break;
                case '/': buf_.push_back('/'); break;
                case 'b': buf_.push_back('\b'); break;
                case 'f': buf_.push_back('\f'); break;
                case 'n': buf_.push_back('\n'); break;
                case 'r': buf_.push_back('\r'); break;
                case 't': buf_.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4(i);
                    if (!cp) return stop_at(i);
                    i += 4;
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (i + 1 >= t_.size() || t_[i] != '\\' || t_[i + 1] != 'u') return stop_at(i);
                        const auto low = hex4(i + 2);
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return stop_at(i + 2);
                        i += 6;
                        cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        return stop_at(i);
                    }
                    append_utf8(buf_, *cp);
                    break;
                }
                default: return stop_at(i - 1);
            }
        }
    }

    std::optional<std::uint32_t> hex4(std::size_t at) const {
        if (at + 4 > t_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_value(t_[at + k]);
            if (h < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
    }

    bool stop_at(std::size_t at) {
        i_ = at;
        return false;
    }

    // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, as an integer of 64 bits when it
    // is one and fits, otherwise as a double (a finite one).
    Outcome number() {
        const std::size_t start = i_;
        std::size_t i = i_;
        const auto digits = [&] {
            const std::size_t from = i;
            while (i < t_.size() && is_digit(t_[i])) ++i;
            return i > from;
        };
        if (i < t_.size() && t_[i] == '-') ++i;
        if (i < t_.size() && t_[i] == '0') {
            ++i;
        } else if (!digits()) {
            i_ = i;
            return fault();
        }
        bool integer = true;
        if (i < t_.size() && t_[i] == '.') {
            integer = false;
            ++i;
            if (!digits()) {
                i_ = i;
                return fault();
            }
        }
        if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
            integer = false;
            ++i;
            if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
            if (!digits()) {
                i_ = i;
                return fault();
            }
        }
        const std::string_view token = t_.substr(start, i - start);
        past(i < t_.size() ? i + 1 : i);
        i_ = i;
        if (integer) {
            if (token.front() == '-') {
                std::int64_t v = 0;
                const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
                if (ec == std::errc() && p == token.data() + token.size())
                    return ev_.number_integer(v) ? Outcome::Read : Outcome::Stopped;
            } else {
                std::uint64_t v = 0;
                const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
                if (ec == std::errc() && p == token.data() + token.size())
                    return ev_.number_unsigned(v) ? Outcome::Read : Outcome::Stopped;
            }
        }
        buf_.assign(token);
        const double v = strtod_l(buf_.c_str(), nullptr, c_numeric_locale());
        if (!std::isfinite(v)) return fault();
        return ev_.number_float(v, buf_) ? Outcome::Read : Outcome::Stopped;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    SaxCore& core_;
    Events& ev_;
    std::string buf_;
};

Result<void> SaxCore::read_all(Events& events) {
    Reader reader(*this, events);
    const Reader::Outcome outcome = reader.run();
    if (outcome == Reader::Outcome::Fault && !fault_) {
        // nlohmann's words for it: from the text up to a little past the fault (what its reader
        // needs to reach the same place), else the whole text.
        const std::size_t upto = fault_reach(text_, reader.fault_at());
        fault_ = nlohmann_fault(text_.substr(0, upto));
        if (!fault_ && upto < text_.size()) fault_ = nlohmann_fault(text_);
        if (!fault_) fault_ = std::string(words_->invalid);
    }
    return finish(outcome == Reader::Outcome::Read);
}

Result<void> SaxCore::finish(bool ok) const {
    if (!ok || fault_) return fail(fault_ ? *fault_ : std::string(words_->invalid));
    // The reader takes a NUL byte for the end of the text, so it never saw what follows one.
    if (const auto nul = text_.find('\0'); nul != std::string_view::npos)
        return fail(placed("caractère nul après la valeur JSON", nul + 1));
    return {};
}

}  // namespace jsonsax
}  // namespace orvalis
