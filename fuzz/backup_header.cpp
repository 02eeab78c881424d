// The OVDBKP01 header: the whole-image form, and the prefix form over a file's first bytes
// (the input's first byte says how many of them the reader was given).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "legacy/backup/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvalis::backup;
    if (size == 0) return 0;
    const std::string_view image(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (auto h = parse_backup_header(image)) {
        if (h->data_offset + BACKUP_TAG_LEN > image.size() ||
            h->code != image.substr(BACKUP_FIXED_HEAD, h->code.size()))
            std::abort();
    }
    // A reader that got fewer bytes than the header needs must refuse, not read past them.
    const std::string_view head = image.substr(0, std::min<std::size_t>(image.size(), data[0] * 4u));
    if (auto h = parse_backup_header_prefix(head, image.size())) {
        if (h->data_offset > head.size()) std::abort();
    }
    return 0;
}
