// lighttpd.conf: the port check, and the rewrite, after which the check reads the port written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "legacy/lighttpd/lighttpd.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The file is refused unless it is UTF-8; the text rules see only what passes.
    if (text::lossy_utf8(text) != text) return 0;
    (void)lighttpd::port_from_text(text);
    const std::string rewritten = lighttpd::rewrite_port_text(text, platform::SERVER_PORT);
    if (lighttpd::port_from_text(rewritten) != platform::SERVER_PORT) std::abort();
    return 0;
}
