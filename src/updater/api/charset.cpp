// Answer bodies as text, by the charset their Content-Type names.
#include <iconv.h>

#include <cerrno>

#include "updater/api/http_syntax.hpp"
#include "updater/api/update_api.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

namespace orvalis::updater {

namespace {

using detail::trim_ows;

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

}  // namespace

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    const std::string cs = charset_of(content_type);
    if (cs.empty() || cs == "utf-8" || cs == "utf8") return text::lossy_utf8(bytes);
    const iconv_t opened = iconv_open("UTF-8", cs.c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) return text::lossy_utf8(bytes);
    const Handle<iconv_t, iconv_close> cd(opened);
    std::string out;
    char buf[4096];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(cd.get(), &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // A malformed or truncated sequence: one replacement character, then go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
        }
    }
    return out;
}

}  // namespace orvalis::updater
