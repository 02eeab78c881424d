// ZIP entry names: an update package whose entries carry the input's names (one per line, each
// a small file; a name ending in "/" a folder) is extracted into a fresh installation; nothing
// may appear outside it.
#include <fcntl.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/installation.hpp"
#include "updater/install/extract.hpp"
#include "util/fd.hpp"

namespace fs = std::filesystem;

namespace {

bool write_package(const fs::path& file, const std::vector<std::string>& names) {
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    int added = 0;
    for (const std::string& name : names) {
        const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (folder) {
            if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8) >= 0) ++added;
        } else {
            zip_source_t* s = zip_source_buffer(za, "x", 1, 0);
            if (!s) continue;
            if (zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
                zip_source_free(s);
            else
                ++added;
        }
    }
    // libzip writes no file at all for an archive left empty.
    return zip_close(za) == 0 && added > 0;
}

// Nothing under `top` but the package, `root`'s parents, `root` and what lies under it.
bool only_inside(const fs::path& top, const fs::path& root) {
    const auto root_text = root.string() + "/";
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == top / "package.zip" || p == top / "a" || p == top / "a" / "b" || p == root) continue;
        if (!p.string().starts_with(root_text)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path top = [] {
        std::string t = (fs::temp_directory_path() / "orvalis-fuzz-zip.XXXXXX").string();
        if (!::mkdtemp(t.data())) std::abort();
        return fs::path(t);
    }();
    std::vector<std::string> names;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty() && names.size() < 8) {
        const size_t nl = text.find('\n');
        names.emplace_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    if (names.empty()) return 0;

    // The installation two levels down, so that a name climbing out has somewhere to land.
    const fs::path root = top / "a" / "b" / "root";
    fs::create_directories(root);
    const fs::path package = top / "package.zip";
    if (write_package(package, names)) {
        const auto inst = orvalis::platform::make_installation(root);
        // Opened as the installer holds its package: one descriptor, no link followed.
        const orvalis::file::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) std::abort();
        (void)orvalis::install::extract_package_fd(fd.get(), inst);
        if (!only_inside(top, root)) std::abort();
    }
    std::error_code ec;
    fs::remove_all(top / "a", ec);
    fs::remove(package, ec);
    return 0;
}
