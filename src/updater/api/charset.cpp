// Answer bodies as text, by the charset their Content-Type names.
#include <cerrno>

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

// UTF-8 text as it stands, malformed sequences replaced. Runs of ASCII are copied whole: a
// replaced sequence never takes an ASCII byte with it, so the runs in between are decoded alone.
void append_lossy_utf8(std::string_view s, std::string& out) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
        out.append(s.substr(i, j - i));
        i = j;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
        if (j > i) out += text::lossy_utf8(s.substr(i, j - i));
        i = j;
    }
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

void BodyDecoder::feed(std::string_view bytes, std::string& out) {
    if (carry_.empty()) return convert(bytes, out, false);
    // The cut sequence and the new bytes, read as one.
    std::string joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    convert(joined, out, false);
}

void BodyDecoder::finish(std::string& out) {
    std::string rest = std::move(carry_);
    carry_.clear();
    convert(rest, out, true);
}

void BodyDecoder::convert(std::string_view bytes, std::string& out, bool last) {
    if (cd_ == kNoConversion) {
        const size_t tail = last ? 0 : text::incomplete_utf8_tail(bytes);
        append_lossy_utf8(bytes.substr(0, bytes.size() - tail), out);
        carry_.assign(bytes.substr(bytes.size() - tail));
        return;
    }
    char buf[4096];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(cd_, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        if (errno == EINVAL && !last) {
            // Cut by the piece's end: the next piece may complete it.
            carry_.assign(in, in_left);
            return;
        }
        // A malformed sequence, or one the body's end cuts: one replacement character, then go on.
        out += kReplacement;
        ++in;
        --in_left;
    }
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
