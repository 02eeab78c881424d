// Answer bodies as text, by the charset their Content-Type names.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "updater/api/body_text.hpp"
#include "updater/api/http_syntax.hpp"
#include "updater/api/http.hpp"
#include "util/text.hpp"

namespace orvalis::updater {

namespace {

using detail::trim_ows;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
    size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != content_type.npos) {
        std::string_view param = trim_ows(content_type.substr(pos + 1));
        const size_t end = param.find(';');
        param = trim_ows(param.substr(0, end));
        ++pos;
        const auto eq = param.find('=');
        if (eq == param.npos || !text::iequals_ascii(trim_ows(param.substr(0, eq)), "charset")) continue;
        std::string_view v = trim_ows(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return text::ascii_lower(v);
    }
    return {};
}

// Appends `s` to `out` unless that would make `out` longer than `limit`.
bool append_within(std::string& out, std::string_view s, size_t limit) {
    if (s.size() > limit || out.size() > limit - s.size()) return false;
    out.append(s);
    return true;
}

// Where the run of ASCII bytes from `i` ends, read a word at a time.
size_t ascii_end(std::string_view s, size_t i) {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & high_bits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// UTF-8 text as it stands, malformed sequences replaced. Well-formed stretches are copied whole;
// a replaced sequence never takes an ASCII byte with it, so a stretch of other bytes that holds
// one is decoded alone.
bool append_lossy_utf8(std::string_view s, std::string& out, size_t limit) {
    size_t run = 0, i = 0;
    while (i < s.size()) {
        i = ascii_end(s, i);
        if (i >= s.size()) break;
        if (const size_t n = text::utf8_length(s, i)) {
            i += n;
            continue;
        }
        if (!append_within(out, s.substr(run, i - run), limit)) return false;
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
        if (!append_within(out, text::lossy_utf8(s.substr(i, j - i)), limit)) return false;
        run = i = j;
    }
    return append_within(out, s.substr(run), limit);
}

}  // namespace

namespace detail {

BodyDecoder::BodyDecoder(std::string_view content_type) : cd_(kNoConversion) {
    const std::string cs = charset_of(content_type);
    if (!cs.empty() && cs != "utf-8" && cs != "utf8") cd_ = iconv_open("UTF-8", cs.c_str());
}

BodyDecoder::~BodyDecoder() {
    if (cd_ != kNoConversion) iconv_close(cd_);
}

bool BodyDecoder::feed(std::string_view bytes, std::string& out, size_t limit) {
    if (carry_.empty()) return convert(bytes, out, false, limit);
    // The cut sequence and the new bytes, read as one.
    std::string joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    return convert(joined, out, false, limit);
}

bool BodyDecoder::finish(std::string& out, size_t limit) {
    std::string rest = std::move(carry_);
    carry_.clear();
    return convert(rest, out, true, limit);
}

bool BodyDecoder::convert(std::string_view bytes, std::string& out, bool last, size_t limit) {
    if (cd_ == kNoConversion) {
        const size_t tail = last ? 0 : text::incomplete_utf8_tail(bytes);
        carry_.assign(bytes.substr(bytes.size() - tail));
        return append_lossy_utf8(bytes.substr(0, bytes.size() - tail), out, limit);
    }
    char buf[4096];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(cd_, &in, &in_left, &o, &o_left);
        const int err = r == static_cast<size_t>(-1) ? errno : 0;
        if (!append_within(out, std::string_view(buf, sizeof buf - o_left), limit)) return false;
        if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
        if (err == EINVAL && !last) {
            // Cut by the piece's end: the next piece may complete it.
            carry_.assign(in, in_left);
            return true;
        }
        // A malformed sequence, or one the body's end cuts: one replacement character, then go on.
        if (!append_within(out, kReplacement, limit)) return false;
        ++in;
        --in_left;
    }
    return true;
}

}  // namespace detail

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    detail::BodyDecoder decoder(content_type);
    std::string out;
    out.reserve(bytes.size());
    decoder.feed(bytes, out);
    decoder.finish(out);
    return out;
}

}  // namespace orvalis::updater
