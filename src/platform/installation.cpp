/*
 * Every path of an installation is built from its root by make_installation, and is_server_machine
 * says whether that root is a directory; the error_code form of the test turns a missing or
 * unreadable root into false instead of an exception.
 */
#include "platform/installation.hpp"

#include <system_error>

namespace orvalis::platform {

Installation make_installation(const std::filesystem::path& root) {
    Installation i;
    i.root = root;
    i.htdocs = root / "htdocs";
    i.connect_php = i.htdocs / "app" / "model" / "connect.php";
    i.lighttpd_conf = root / "conf" / "lighttpd.conf";
    i.lighttpd_exe = root / "lighttpd";
    i.default_backup_dir = root / "backups";
    return i;
}

bool is_server_machine(const Installation& inst) {
    std::error_code ec;
    return std::filesystem::is_directory(inst.root, ec);
}

}  // namespace orvalis::platform
