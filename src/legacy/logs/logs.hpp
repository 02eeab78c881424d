#pragma once
// The installation's log files: found under the installation root, and the large ones deleted.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::logs {

inline constexpr std::uint64_t LOG_SIZE_THRESHOLD = 10'485'760;  // larger than this is large

struct LogFileInfo {
    std::string chemin;  // the path as text (invalid parts replaced)
    std::uint64_t taille = 0;
    bool depasse_seuil = false;
    std::string path;  // the path's own bytes, for the deletion (not sent to the page)
};

struct LogScanReport {
    std::vector<LogFileInfo> fichiers;  // largest first; equal sizes in walk order
    std::uint64_t taille_totale = 0;
    std::uint64_t nb_au_dessus_seuil = 0;
    std::uint64_t taille_recuperable = 0;
};

struct LogCleanupReport {
    std::vector<std::string> fichiers_supprimes;
    std::uint64_t espace_libere = 0;
    std::vector<std::string> erreurs;  // "{chemin} : {system error}"
};

Json to_json(const LogFileInfo& f);
Json to_json(const LogScanReport& r);
Json to_json(const LogCleanupReport& r);

// The extension (after the last ".", unless that is the first character) is "log" in any case.
bool is_log_name(std::string_view name);

// Adds the log files under `dir` to the report, depth first in listing order. Links to folders
// are followed, but never into a folder already on the current path; unreadable folders and
// entries are passed over. Iterative: the depth of the tree does not matter.
void walk_log_dir(const std::filesystem::path& dir, LogScanReport& report);

// Largest first, stable.
void sort_by_size(std::vector<LogFileInfo>& files);

// "Dossier serveur introuvable : {}" when the installation root is not a directory.
Result<LogScanReport> scan_logs(const platform::Installation& inst);

// A fresh scan, then every large file deleted; a failed deletion is a line of `erreurs`.
Result<LogCleanupReport> clean_logs(const platform::Installation& inst);

}  // namespace orvalis::logs
