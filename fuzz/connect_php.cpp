// connect.php: the database settings read from the PHP application's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/backup/db_config.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // read_db_config refuses a file that is not UTF-8; the text rules see only what passes.
    if (orvalis::text::lossy_utf8(text) != text) return 0;
    (void)orvalis::backup::parse_db_config(text);
    (void)orvalis::backup::parse_port(text.substr(0, 16));
    return 0;
}
