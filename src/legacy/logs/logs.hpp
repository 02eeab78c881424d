#pragma once
// The installation's log files: found under the installation root, and the large ones deleted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installation.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::logs {

inline constexpr std::uint64_t LOG_SIZE_THRESHOLD = 10'485'760;  // larger than this is large

struct LogFileInfo {
    std::string chemin;  // the path as text (invalid parts replaced)
    std::uint64_t taille = 0;
    bool depasse_seuil = false;
    // For the deletion of a large file (not sent to the page): the folder the scan found it in,
    // held open, and its name there; `folder_error` when that folder could not be held.
    std::shared_ptr<const file::UniqueFd> folder;
    std::string name;
    int folder_error = 0;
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

// Adds the log files under `dir` to the report, depth first in listing order. A link is followed
// only when root or this user owns it, and so is every further link on the way to its target
// (another account's is passed over, with what lies behind it), and never into a
// folder already on the current path; every other name is reached without following a link, so
// that nothing renamed meanwhile leads elsewhere. Unreadable folders and entries are passed over.
// Iterative: the depth of the tree does not matter.
void walk_log_dir(const std::filesystem::path& dir, LogScanReport& report);

// Largest first, stable.
void sort_by_size(std::vector<LogFileInfo>& files);

// "Dossier serveur introuvable : {}" when the installation root is not a directory.
Result<LogScanReport> scan_logs(const platform::Installation& inst);

// A fresh scan, then every large file deleted from the folder the scan opened (never through a
// path again); a failed deletion is a line of `erreurs`.
Result<LogCleanupReport> clean_logs(const platform::Installation& inst);

// The deletions of clean_logs, of the large files of `scan`, in its order.
LogCleanupReport delete_large_files(const LogScanReport& scan);

}  // namespace orvalis::logs
