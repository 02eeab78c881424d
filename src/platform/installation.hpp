#pragma once
#include <cstdint>
#include <filesystem>

namespace orvalis::platform {

// The port the practice's web server listens on, on every server machine.
inline constexpr std::uint16_t SERVER_PORT = 8765;

// The practice installation's paths, all derived from its root.
struct Installation {
    std::filesystem::path root;                // INSTALL_ROOT
    std::filesystem::path htdocs;              // HTDOCS_ROOT
    std::filesystem::path connect_php;         // htdocs/app/model/connect.php
    std::filesystem::path lighttpd_conf;       // conf/lighttpd.conf
    std::filesystem::path lighttpd_exe;        // the installation's web server executable
    std::filesystem::path default_backup_dir;  // root/backups
};

Installation make_installation(const std::filesystem::path& root);

// The server machine is the one whose installation root is a directory, tested afresh each time.
bool is_server_machine(const Installation& inst);

}  // namespace orvalis::platform
