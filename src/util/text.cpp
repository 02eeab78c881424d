/*
 * UTF-8 validation, repair and trimming, plus small ASCII and hex helpers. One validator checks a
 * single sequence against the well-formed byte ranges and also reports how many bytes to skip when
 * it is invalid. Repair, length, truncated-tail detection, full validation and, through decoding,
 * trimming all rest on it. Shortening and line flattening build on those pieces.
 */
#include "util/text.hpp"

#include <cstdint>

namespace orvalis::text {
namespace {

// Appended once in place of each maximal invalid subpart that lossy_utf8 skips.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 with `maximal` set to the length of the
// maximal subpart to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& maximal) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    maximal = 1;
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // After E0 the second byte must be at least A0, rejecting overlong three-byte forms.
        if (c == 0xE0) lo = 0xA0;
        // After ED the second byte stops at 9F, excluding the surrogate range.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        // After F0 the second byte must be at least 90, rejecting overlong four-byte forms.
        if (c == 0xF0) lo = 0x90;
        // After F4 the second byte stops at 8F, keeping code points below 0x110000.
        if (c == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and lone continuation bytes never start a sequence, so maximal stays 1.
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end is invalid; maximal keeps the accepted prefix, so "E2 82"
        // at the end gives 0 with maximal 2.
        if (i + k >= s.size()) return 0;
        const unsigned char d = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        maximal = k + 1;
    }
    return need + 1;
}

// Decodes the code point at s[i] when valid; answers its length (0 when invalid).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
    size_t maximal;
    const size_t n = valid_sequence(s, i, maximal);
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    switch (n) {
        case 1: cp = b(i); break;
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        case 2: cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F); break;
        case 3: cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); break;
        case 4:
            cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
            break;
        // On an invalid sequence cp is left untouched, so callers must test the length first.
        default: break;
    }
    return n;
}

bool is_white(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t maximal;
        const size_t n = valid_sequence(s, i, maximal);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            // Skipping the whole maximal subpart means "E2 82 41" becomes one replacement followed
            // by "A".
            i += maximal;
        }
    }
    return out;
}

size_t utf8_length(std::string_view s, size_t i) {
    size_t maximal;
    return valid_sequence(s, i, maximal);
}

size_t incomplete_utf8_tail(std::string_view s) {
    // A sequence is at most four bytes, so only the last three can belong to an unfinished one.
    const size_t from = s.size() > 3 ? s.size() - 3 : 0;
    for (size_t i = s.size(); i-- > from;) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
        size_t maximal;
        // A lead whose valid prefix runs to the end: only the next bytes can tell.
        if (c >= 0xC2 && c <= 0xF4 && valid_sequence(s, i, maximal) == 0 && i + maximal == s.size())
            return s.size() - i;
        // The last lead byte either completes its sequence or is invalid no matter what follows,
        // so nothing is held back.
        return 0;
    }
    return 0;
}

std::string shortened(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    std::string out(s.substr(0, cut));
    out += "\u2026";
    return out;
}

std::string quoted(std::string_view s) { return shortened(s, QUOTE_MAX_BYTES); }

std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp;
        const size_t n = decode(s, start, cp);
        if (!n || !is_white(cp)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        uint32_t cp;
        const size_t n = decode(s, k, cp);
        // The decoded length must reach exactly to end; otherwise trailing stray bytes stop the
        // trim.
        if (n != end - k || !is_white(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string one_line(std::string_view bytes) {
    const std::string lossy = lossy_utf8(bytes);
    // Trimming the repaired copy means every byte is valid UTF-8; only LF is replaced, so CR and
    // tabs inside the text remain.
    std::string out(trim(lossy));
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_valid_utf8(std::string_view s) {
    size_t maximal;
    for (size_t i = 0; i < s.size();) {
        const size_t n = valid_sequence(s, i, maximal);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_ascii_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Only ASCII letters fold, so multibyte text must match byte for byte.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string hex_lower(const unsigned char* data, size_t len) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, so byte 0x3A gives "3a".
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace orvalis::text
