#pragma once
// The update-progress events that an installation sends to the pages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "util/json.hpp"

namespace orvalis::install {

inline constexpr const char* PROGRESS_EVENT = "update-progress";

struct ProgressEvent {
    std::string step;
    std::string label;
    std::uint8_t percent = 0;
    std::string detail;  // empty when the step has none
};
Json to_json(const ProgressEvent& e);

struct ProgressStep {
    std::string_view step;
    std::uint8_t percent;
    std::string_view label;
    std::string_view detail;  // the fixed detail; steps with a computed one leave it empty
};

// The events of a complete run, in the order it sends them (the download's repeated events and
// the migration alternatives included once each).
inline constexpr std::array<ProgressStep, 25> PROGRESS_STEPS = {{
    {"init", 1, "Préparation de la mise à jour…", ""},
    {"config", 3, "Configuration lue", ""},
    {"backup_mysql", 5, "Sauvegarde de la base MySQL en cours…",
     "Peut prendre quelques minutes selon la taille de la base"},
    {"backup_mysql_ok", 18, "Sauvegarde MySQL terminée", ""},
    {"backup_preserves", 20, "Sauvegarde des fichiers protégés (logo, documents, connect.php)…", ""},
    {"backup_preserves_ok", 22, "Fichiers protégés sauvegardés", ""},
    {"download_schema", 24, "Téléchargement de schema.json…", ""},
    {"download_schema_ok", 28, "schema.json reçu", ""},
    {"download_migration", 30, "Téléchargement de migration.sql…", ""},
    {"download_migration_ok", 33, "migration.sql reçu", ""},
    {"download_migration_skip", 33, "Pas de migration SQL pour cette version", ""},
    {"download_zip", 35, "Téléchargement du paquet de la mise à jour…", "0 %"},
    {"download_zip_ok", 60, "Paquet téléchargé", ""},
    {"checksum", 62, "Vérification d'intégrité (SHA-256)…", ""},
    {"checksum_ok", 66, "Intégrité du paquet confirmée", ""},
    {"migration", 68, "Application de la migration SQL…", ""},
    {"migration_ok", 74, "Migration SQL appliquée", ""},
    {"schema_sync", 76, "Synchronisation du schéma (tables, colonnes, triggers)…", ""},
    {"schema_sync_ok", 82, "Schéma synchronisé", ""},
    {"extract", 84, "Installation des fichiers du logiciel…", ""},
    {"extract_ok", 92, "Fichiers du logiciel installés", ""},
    {"restore_preserves", 94, "Restauration de votre configuration (logo, documents)…", ""},
    {"restore_preserves_ok", 97, "Configuration restaurée", ""},
    {"confirm", 98, "Notification du serveur…", ""},
    {"done", 100, "Mise à jour terminée avec succès", ""},
}};

// The events of a run that first finishes an installation cut short (the practice's files put
// back from the copies its record names), sent between `init` and `config`.
inline constexpr std::array<ProgressStep, 2> RESUME_STEPS = {{
    {"resume_preserves", 1,
     "Reprise de l'installation interrompue : restauration de vos fichiers (logo, documents, connect.php)…", ""},
    {"resume_preserves_ok", 2, "Fichiers de l'installation interrompue restaurés", ""},
}};

// The row of a step identifier (every identifier the pipeline uses is in one of the tables).
const ProgressStep& progress_step(std::string_view step);

// Sends one event to every page; a failure is ignored.
void emit_progress(shell::Shell& shell, std::string_view step, std::string_view label, std::uint8_t percent,
                   std::string_view detail);

// A row of the table, with its own detail unless one is given.
void emit_step(shell::Shell& shell, std::string_view step, std::optional<std::string_view> detail = std::nullopt);

// The download event for `count` bytes received of `total` (unknown or 0: the count alone).
ProgressEvent download_progress_event(std::uint64_t count, std::optional<std::uint64_t> total);
void emit_download_progress(shell::Shell& shell, std::uint64_t count, std::optional<std::uint64_t> total);

}  // namespace orvalis::install
