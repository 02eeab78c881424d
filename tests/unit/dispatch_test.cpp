/*
 * Checks find_command against the whole list of command names and against near misses. Each listed
 * name must resolve to an entry whose command_name gives the same text back. Each variant in case,
 * spacing or length, and a name with a trailing NUL, must give null.
 */
#include <gtest/gtest.h>

#include <string>

#include "main/dispatch.hpp"

using namespace orvalis;

TEST(Dispatch, RecognisesExactlyTheTwentyTwoNames) {
    const char* names[] = {"initialiser",
                           "params_lire",
                           "scanner_logs",
                           "nettoyer_logs",
                           "restaurer_bdd",
                           "rafraichir_etat",
                           "arreter_serveur",
                           "sauvegarder_bdd",
                           "update_verifier",
                           "scanner_serveurs",
                           "demarrer_serveur",
                           "update_installer",
                           "update_configurer",
                           "redemarrer_serveur",
                           "verifier_port_conf",
                           "lister_sauvegardes",
                           "params_sauvegarder",
                           "restaurer_port_conf",
                           "ouvrir_fenetre_principale",
                           "dossier_sauvegarde_defaut",
                           "update_etat_configuration",
                           "choisir_dossier_sauvegarde"};
    for (const char* n : names) {
        const CommandEntry* e = find_command(n);
        // ASSERT stops the test here, because the next line dereferences the entry.
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(command_name(*e), n);
    }
    const std::string long_name(100, 'a');  // outlives the array of pointers into it
    // Each near miss differs from a real name by one change: case, a space before or after, a
    // letter dropped or added, or too great a length.
    const char* not_names[] = {"",
                               "Initialiser",
                               "initialiser ",
                               " initialiser",
                               "INITIALISER",
                               "initialise",
                               "params_lirE",
                               "scanner_log",
                               "update_installers",
                               "choisir_dossier_sauvegardes",
                               "unknown_command_name_here_x",
                               long_name.c_str()};
    // Streaming n into the failure message shows which text was wrongly accepted.
    for (const char* n : not_names) EXPECT_EQ(find_command(n), nullptr) << n;
    // A name with an embedded NUL is not a command either.
    EXPECT_EQ(find_command(std::string_view("initialiser\0", 12)), nullptr);
}
