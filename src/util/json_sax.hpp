#pragma once
// What the strict JSON readers share: one strict reader of JSON text (RFC 8259, as nlohmann's
// reader accepts it) that hands its events to a handler with nlohmann's SAX interface while
// counting how far it has read, the nesting limit, the NUL byte after the value, and the fault's
// description with its place. Each reader derives its handler from `SaxCore`, adds its own
// events and rules, and gives its own words for these faults. The reading itself is ours, in one
// pass over the text without copies of it (a template on the handler, whose events cost no call),
// whole or as the text arrives: nlohmann's own reader keeps every character read since its last
// string or number (the whole of `[[],[],...]`) and takes about ten times as long. Its words are
// kept for faults of syntax: a few bytes at the fault are read again by nlohmann's reader, put in
// the state its parser has there, and its description is given the place and the characters
// that the whole text gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/text.hpp"

namespace orvalis {

// Real documents nest a handful of levels; this leaves room for far more.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// The most of a fault's description that is kept (it may quote a token of any length).
inline constexpr std::size_t JSON_FAULT_MAX_BYTES = text::QUOTE_MAX_BYTES;

// The reader's description of a fault without its internal tag ("[json.exception.parse_error.101] "),
// cut to JSON_FAULT_MAX_BYTES.
std::string json_fault_text(std::string_view what);

namespace jsonsax {

// Line (from 1) and column of an offset, as the JSON reader counts: the column is the number of
// characters read on the line.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// A reader's words for the faults the core finds.
struct Words {
    // After a fault, its line and column: " à la ligne {}, colonne {}".
    fmt::format_string<std::size_t, std::size_t> place;
    // Nesting beyond JSON_MAX_DEPTH, given the limit.
    fmt::format_string<std::size_t> too_deep;
    // The reader stopped without saying why.
    std::string_view invalid;
};

// The generic reader's words, which params.json's reader speaks too.
inline constexpr Words DOCUMENT_WORDS = {" à la ligne {}, colonne {}", "imbrication trop profonde (plus de {} niveaux)",
                                         "document JSON invalide"};

// The shell of a strict reader's SAX handler: the types nlohmann asks for, the first fault met,
// where the reader stands and how deep it is.
//
// The reader calls the handler's events directly (nlohmann's names and signatures): null(),
// boolean(), number_integer(), number_unsigned(), number_float(), string(), key(), start_object(),
// end_object(), start_array(), end_array(). A handler that declares
// `static constexpr bool takes_views = true` is given each string and key as a std::string_view,
// valid during the call (into the text itself when the string holds no escape, so that a long
// string is never copied); the others are given a std::string they may take from.
class SaxCore {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    SaxCore(std::string_view text, const Words& words) : text_(text), words_(&words) {}
    SaxCore(const SaxCore&) = delete;
    SaxCore& operator=(const SaxCore&) = delete;

protected:
    // Offset just past what the reader has read.
    std::size_t read() const { return read_; }
    // The text, or as much of it as has come.
    std::string_view text() const { return text_; }
    // Offset of the opening quote of the string or key last read.
    std::size_t string_start() const { return string_start_; }
    bool failed() const { return fault_.has_value(); }
    // Keeps the first fault, placed where the reader stands; false, which stops the reader.
    bool refuse(std::string_view what);
    // One level deeper, or the nesting fault.
    bool enter() {
        if (depth_ >= JSON_MAX_DEPTH) return too_deep();
        ++depth_;
        return true;
    }
    void leave() { --depth_; }
    std::size_t depth() const { return depth_; }

private:
    template <class H>
    friend class Reader;
    template <class H>
    friend Result<void> sax_read(H& handler);
    template <class H>
    friend Result<std::size_t> sax_read_value(H& handler, std::size_t at);
    template <class H>
    friend class SaxFeed;

    enum class Outcome { Read, Stopped, Fault, More };

public:
    // Where a fault of syntax was found, as nlohmann's reader stands there: what its parser
    // expects, in what, and the token it reads.
    struct FaultPlace {
        // 'b' the byte order mark, 'v' a value, 'k' a key, ':' the colon after a key, ',' what
        // follows a value (a comma or the end of what holds it; at the top, the end of the text).
        char expects = 'v';
        char closer = 0;                        // ']' or '}' of the innermost array or object, 0 at the top
        std::size_t token = 0;                  // where the token begins
        std::size_t at = 0;                     // where the reader found it wrong
        std::size_t last_string_or_number = 0;  // where the last one before it began (0: none)
        bool overflow = false;                  // a number beyond the range of a double
    };

private:
    bool too_deep();
    // `what` followed by the place of `offset`, in the reader's words.
    std::string placed(std::string_view what, std::size_t offset) const;
    // The outcome once the reader has stopped: its fault (one of syntax, at `place`, in
    // nlohmann's words), or for a whole text a NUL byte it took for the end.
    Result<void> conclude(Outcome outcome, const FaultPlace& place, bool whole);

    std::string_view text_;
    const Words* words_;
    std::size_t read_ = 0;
    std::size_t string_start_ = 0;
    std::size_t depth_ = 0;
    std::optional<std::string> fault_;
};

namespace reading {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The four hexadecimal digits at `at` of `t` (a \u escape's), or nothing.
inline std::optional<std::uint32_t> hex4(std::string_view t, std::size_t at) {
    if (at + 4 > t.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = hex_value(t[at + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
}
void append_utf8(std::string& out, std::uint32_t cp);
// The number's value as the C locale reads it, whatever the program's locale says of the point.
double c_strtod(const std::string& token);

template <class H>
constexpr bool takes_views = requires {
    requires H::takes_views;
};

}  // namespace reading

// One pass over the text, the handler's events called as they come (a template on the handler,
// so that they cost no more than the reading). Where an event comes, the count of what has been
// read stands where nlohmann's reader would have it: just past the token, and one character
// further after a number (which that reader knows to have ended only by reading what follows).
//
// The text may come in parts (SaxFeed): the reader then reads what the text so far allows and
// stops before a token that may go on past it, keeping where it stands in the grammar, and goes
// on from there when called again with more of the text.
template <class H>
class Reader {
public:
    Reader(H& handler, std::size_t at) : h_(handler), core_(handler), t_(core_.text_), at_(at) {}

    // One value from where the reader stands, in the core's text. `whole`: the text is that value
    // (an optional byte order mark before it, blanks after it); otherwise the reader stops just
    // past the value. `last`: the text is all there is; otherwise More when the reader has read
    // all it can of the text so far.
    SaxCore::Outcome run(bool whole, bool last) {
        using Outcome = SaxCore::Outcome;
        // The handler and the core in locals too: a store to the count would otherwise have the
        // compiler load the members again.
        H& h = h_;
        SaxCore& core = core_;
        t_ = core.text_;
        const char* const t = t_.data();
        const std::size_t n = t_.size();
        // Where the reader stands and the count kept in the core, in locals that no call takes:
        // the compiler keeps them in registers.
        std::size_t i = at_;
        std::size_t read = core.read_;
        // Inlined wherever they are used, or the locals they take would leave the registers.
        const auto past = [&](std::size_t end) __attribute__((always_inline)) {
            i = end;
            if (i > read) read = i;
        };
        const auto blanks = [&]() __attribute__((always_inline)) {
            while (i < n && reading::is_blank(t[i])) ++i;
        };
        char closer = closer_;  // what ends the innermost container being read: ']', '}' or none
        if (next_ == Next::Start) {
            if (whole && i == 0 && n > 0 && static_cast<unsigned char>(t[0]) == 0xEF) {
                if (n < 3 && !last) return more_at(Next::Start, i, closer);
                if (t_.substr(0, 3) != "\xEF\xBB\xBF") return fault_at(Next::Start, i, i, closer);
                i = 3;
            }
            next_ = Next::Value;
        }
        Next next = next_;
        // Where the text so far ended last time, in the middle of a token or two: what comes next.
        if (next == Next::ObjectStart || next == Next::ArrayStart) {
            blanks();
            if (i >= n && !last) return more_at(next, i, closer);
            if (i < n && t[i] == closer) {
                const char d = closer;
                past(i + 1);
                closer = open_.back();
                open_.pop_back();
                core.read_ = read;
                if (!(d == ']' ? h.end_array() : h.end_object())) return stopped_at(i);
                next = Next::After;
            } else {
                next = next == Next::ObjectStart ? Next::Key : Next::Value;
            }
        } else if (next == Next::Colon) {
            blanks();
            if (i >= n && !last) return more_at(next, i, closer);
            if (i >= n || t[i] != ':') return fault_at(Next::Colon, i, i, closer);
            past(i + 1);
            next = Next::Value;
        }
        for (;;) {
            blanks();
            if (i >= n && !last && (next != Next::After || closer != 0 || whole)) return more_at(next, i, closer);
            // nlohmann's reader takes a NUL byte outside a string for the end of the text.
            if (next == Next::Value) {
                if (i >= n || t[i] == '\0') return fault_at(Next::Value, i, i, closer);
                const char c = t[i];
                // '{' or '[' (one test: they differ by the one bit), ended by '}' or ']'.
                if ((c | 0x20) == '{') {
                    const char d = static_cast<char>(c + 2);
                    past(i + 1);
                    core.read_ = read;
                    if (!(c == '{' ? h.start_object(static_cast<std::size_t>(-1))
                                   : h.start_array(static_cast<std::size_t>(-1))))
                        return stopped_at(i);
                    blanks();
                    if (i < n && t[i] == d) {
                        // An empty one.
                        past(i + 1);
                        core.read_ = read;
                        if (!(d == ']' ? h.end_array() : h.end_object())) return stopped_at(i);
                    } else {
                        open_.push_back(closer);
                        closer = d;
                        next = d == '}' ? Next::ObjectStart : Next::ArrayStart;
                        if (i >= n && !last) return more_at(next, i, closer);
                        next = d == '}' ? Next::Key : Next::Value;
                        continue;
                    }
                } else if (c == '"') {
                    const std::size_t after = string(i);
                    if (after == 0)
                        return last || at_ + 16 < n ? fault_at(Next::Value, i, at_, closer)
                                                    : more_at(Next::Value, i, closer);
                    past(after);
                    core.read_ = read;
                    if (!string_event(false)) return stopped_at(i);
                } else if (c == 't' || c == 'f' || c == 'n') {
                    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                    if (i + word.size() > n && !last) return more_at(Next::Value, i, closer);
                    if (t_.substr(i, word.size()) != word) return fault_at(Next::Value, i, i, closer);
                    past(i + word.size());
                    core.read_ = read;
                    if (!(c == 'n' ? h.null() : h.boolean(c == 't'))) return stopped_at(i);
                } else {
                    // A number may go on past the text so far.
                    if (!last && number_end(i) >= n) return more_at(Next::Value, i, closer);
                    core.read_ = read;
                    const std::size_t token = i;
                    const Outcome o = number(i);
                    i = at_;
                    read = core.read_;
                    if (o == Outcome::Fault) return fault_at(Next::Value, token, at_, closer);
                    if (o != Outcome::Read) return o;
                }
                next = Next::After;
                continue;
            }
            if (next == Next::Key) {
                // `"name"`, its event, then the ":" after it.
                if (i >= n || t[i] != '"') return fault_at(Next::Key, i, i, closer);
                const std::size_t after = string(i);
                if (after == 0)
                    return last || at_ + 16 < n ? fault_at(Next::Key, i, at_, closer) : more_at(Next::Key, i, closer);
                past(after);
                core.read_ = read;
                if (!string_event(true)) return stopped_at(i);
                blanks();
                if (i >= n && !last) return more_at(Next::Colon, i, closer);
                if (i >= n || t[i] != ':') return fault_at(Next::Colon, i, i, closer);
                past(i + 1);
                next = Next::Value;
                continue;
            }
            // After a value: the next one, or the end of what holds it.
            if (i < n && closer != 0) {
                const char d = t[i];
                if (d == ',') {
                    past(i + 1);
                    next = closer == '}' ? Next::Key : Next::Value;
                    continue;
                }
                if (d == closer) {
                    past(i + 1);
                    closer = open_.back();
                    open_.pop_back();
                    core.read_ = read;
                    if (!(d == ']' ? h.end_array() : h.end_object())) return stopped_at(i);
                    continue;
                }
            }
            const bool end = i >= n || t[i] == '\0';
            if (closer != 0) return fault_at(Next::After, i, i, closer);
            if (whole && !end) return fault_at(Next::After, i, i, closer);
            at_ = i;
            next_ = Next::After;
            return Outcome::Read;
        }
    }

    // Where the reader stopped: where the fault was found, where the text so far ended, or past
    // the value (and the blanks after it).
    std::size_t at() const { return at_; }
    // Where the fault was found, after a Fault.
    const SaxCore::FaultPlace& fault() const { return fault_; }

private:
    // Where the reader stands in the grammar: what comes next.
    enum class Next { Start, Value, ObjectStart, ArrayStart, Key, Colon, After };

    // Where the characters that a number at `i` may be made of end.
    std::size_t number_end(std::size_t i) const {
        while (i < t_.size() && (reading::is_digit(t_[i]) || t_[i] == '-' || t_[i] == '+' || t_[i] == '.' ||
                                 t_[i] == 'e' || t_[i] == 'E'))
            ++i;
        return i;
    }

    // The text so far ends before the token at `at`: the reader goes on from there with more.
    SaxCore::Outcome more_at(Next next, std::size_t at, char closer) {
        next_ = next;
        at_ = at;
        closer_ = closer;
        return SaxCore::Outcome::More;
    }
    // The fault found at `at` in the token that begins at `token`, nlohmann's parser expecting
    // `next` there.
    SaxCore::Outcome fault_at(Next next, std::size_t token, std::size_t at, char closer) {
        at_ = at;
        const char expects = next == Next::Start   ? 'b'
                             : next == Next::Key   ? 'k'
                             : next == Next::Colon ? ':'
                             : next == Next::After ? ','
                                                   : 'v';
        fault_ = {expects, closer, token, at, std::max(core_.string_start_, number_start_), overflow_};
        return SaxCore::Outcome::Fault;
    }
    SaxCore::Outcome stopped_at(std::size_t at) {
        at_ = at;
        return SaxCore::Outcome::Stopped;
    }

    bool string_event(bool is_key) {
        if constexpr (reading::takes_views<H>) {
            return is_key ? h_.key(str_) : h_.string(str_);
        } else {
            if (str_.data() != buf_.data()) buf_.assign(str_);
            return is_key ? h_.key(buf_) : h_.string(buf_);
        }
    }

    // Where the bytes from `i` that stand for themselves in a string end: not a quote, a
    // backslash, a control character or a byte of a longer character. Read a word at a time.
    std::size_t plain_end(std::size_t i) const {
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        const char* const t = t_.data();
        const std::size_t n = t_.size();
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, t + i, 8);
            const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
            // A high bit in each term marks such a byte (or follows one, which is as good).
            const std::uint64_t marks = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                        (w - ones * 0x20) | w;
            if (marks & highs) break;
            i += 8;
        }
        while (i < n) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++i;
        }
        return i;
    }

    // The string whose opening quote is at `i`: str_ is its value, a view into the text when it
    // holds no escape, else into buf_, where it is decoded. Answers the offset past it, or 0 with
    // the fault's place in at_.
    std::size_t string(std::size_t i) {
        core_.string_start_ = i;
        const std::size_t first = i + 1;
        const std::size_t n = t_.size();
        const auto done = [](std::size_t quote) { return quote + 1; };
        const auto stop = [this](std::size_t at) {
            at_ = at;
            return std::size_t{0};
        };
        std::size_t k = first;
        for (;;) {
            k = plain_end(k);
            if (k >= n) return stop(k);
            const auto c = static_cast<unsigned char>(t_[k]);
            if (c == '"') {
                str_ = t_.substr(first, k - first);
                return done(k);
            }
            if (c == '\\') break;
            if (c < 0x20) return stop(k);
            const std::size_t len = text::utf8_length(t_, k);
            if (len == 0) return stop(k);
            k += len;
        }
        buf_.assign(t_.substr(first, k - first));
        for (;;) {
            const std::size_t run = k;
            k = plain_end(k);
            buf_.append(t_.data() + run, k - run);
            if (k >= n) return stop(k);
            const auto c = static_cast<unsigned char>(t_[k]);
            if (c == '"') {
                str_ = buf_;
                return done(k);
            }
            if (c < 0x20) return stop(k);
            if (c >= 0x80) {
                const std::size_t len = text::utf8_length(t_, k);
                if (len == 0) return stop(k);
                buf_.append(t_.data() + k, len);
                k += len;
                continue;
            }
            // An escape.
            if (k + 1 >= n) return stop(k + 1);
            const char e = t_[k + 1];
            k += 2;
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
                    auto cp = hex4(k);
                    if (!cp) return stop(k);
                    k += 4;
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (k + 1 >= n || t_[k] != '\\' || t_[k + 1] != 'u') return stop(k);
                        const auto low = hex4(k + 2);
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return stop(k + 2);
                        k += 6;
                        cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        return stop(k);
                    }
                    reading::append_utf8(buf_, *cp);
                    break;
                }
                default: return stop(k - 1);
            }
        }
    }

    std::optional<std::uint32_t> hex4(std::size_t at) const { return reading::hex4(t_, at); }

    // A number at `at`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, as an integer of 64 bits
    // when it is one and fits, otherwise as a double (a finite one). at_ is where it ends, or the
    // fault's place.
    SaxCore::Outcome number(std::size_t at) {
        using Outcome = SaxCore::Outcome;
        const std::size_t start = at;
        // What nlohmann's reader takes for the start of a number (the others it quotes after the
        // last string or number).
        if (t_[at] == '-' || reading::is_digit(t_[at])) number_start_ = at;
        std::size_t i = at;
        const auto digits = [&] {
            const std::size_t from = i;
            while (i < t_.size() && reading::is_digit(t_[i])) ++i;
            return i > from;
        };
        if (i < t_.size() && t_[i] == '-') ++i;
        if (i < t_.size() && t_[i] == '0') {
            ++i;
        } else if (!digits()) {
            at_ = i;
            return Outcome::Fault;
        }
        bool integer = true;
        if (i < t_.size() && t_[i] == '.') {
            integer = false;
            ++i;
            if (!digits()) {
                at_ = i;
                return Outcome::Fault;
            }
        }
        if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
            integer = false;
            ++i;
            if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
            if (!digits()) {
                at_ = i;
                return Outcome::Fault;
            }
        }
        const std::string_view token = t_.substr(start, i - start);
        at_ = i;
        // Counted one character further than it ends.
        if (const std::size_t counted = i < t_.size() ? i + 1 : i; counted > core_.read_) core_.read_ = counted;
        if (integer) {
            if (token.front() == '-') {
                std::int64_t v = 0;
                const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
                if (ec == std::errc() && p == token.data() + token.size())
                    return h_.number_integer(v) ? Outcome::Read : Outcome::Stopped;
            } else {
                std::uint64_t v = 0;
                const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
                if (ec == std::errc() && p == token.data() + token.size())
                    return h_.number_unsigned(v) ? Outcome::Read : Outcome::Stopped;
            }
        }
        buf_.assign(token);
        const double v = reading::c_strtod(buf_);
        if (!std::isfinite(v)) {
            overflow_ = true;
            return Outcome::Fault;
        }
        return h_.number_float(v, buf_) ? Outcome::Read : Outcome::Stopped;
    }

    H& h_;
    SaxCore& core_;
    std::string_view t_;
    std::size_t at_;
    Next next_ = Next::Start;
    char closer_ = 0;  // what ends the innermost container being read: ']', '}' or none
    std::string buf_;
    std::string_view str_;          // the value of the string last read
    std::string open_;              // what ends each container around the innermost one, outermost first
    std::size_t number_start_ = 0;  // where the number last read begins
    bool overflow_ = false;         // the number last read is beyond a double's range
    SaxCore::FaultPlace fault_;
};

// One JSON value read by `handler` (derived from SaxCore), nothing but blanks after it.
template <class H>
Result<void> sax_read(H& handler) {
    static_assert(std::is_base_of_v<SaxCore, H>);
    Reader<H> reader(handler, 0);
    const SaxCore::Outcome outcome = reader.run(true, true);
    SaxCore& core = handler;
    return core.conclude(outcome, reader.fault(), true);
}

// One JSON value read by `handler` from offset `at` of its text, where the reader stops: what
// follows it is not looked at. Answers the offset past the value and the blanks after it. For
// parts of a text already read whole.
template <class H>
Result<std::size_t> sax_read_value(H& handler, std::size_t at) {
    static_assert(std::is_base_of_v<SaxCore, H>);
    Reader<H> reader(handler, at);
    const SaxCore::Outcome outcome = reader.run(false, true);
    SaxCore& core = handler;
    if (auto r = core.conclude(outcome, reader.fault(), false); !r) return fail(std::move(r.error()));
    return reader.at();
}

// One JSON value read by `handler` (derived from SaxCore) while its text arrives: feed() with the
// text so far, as often as it grows, then finish() with all of it; the outcome is sax_read's. Each
// text given holds the one before, unchanged. The handler's events come as soon as the text
// allows, so that the reading keeps up with the arrival rather than following it.
template <class H>
class SaxFeed {
public:
    explicit SaxFeed(H& handler) : handler_(handler), reader_(handler, 0) {}

    void feed(std::string_view so_far) {
        // A token cut by the end is read again from its start: only once the text has grown by
        // what was read of it, so that a long one costs about twice its length.
        if (over_ || so_far.size() - tried_ < tried_ - reader_.at()) return;
        tried_ = so_far.size();
        SaxCore& core = handler_;
        core.text_ = so_far;
        outcome_ = reader_.run(true, false);
        over_ = outcome_ != SaxCore::Outcome::More;
    }

    Result<void> finish(std::string_view text) {
        SaxCore& core = handler_;
        core.text_ = text;
        if (!over_) outcome_ = reader_.run(true, true);
        return core.conclude(outcome_, reader_.fault(), true);
    }

private:
    H& handler_;
    Reader<H> reader_;
    std::size_t tried_ = 0;  // the size of the text the reader last read
    SaxCore::Outcome outcome_ = SaxCore::Outcome::More;
    bool over_ = false;
};

}  // namespace jsonsax
}  // namespace orvalis
