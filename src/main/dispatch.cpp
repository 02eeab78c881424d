/*
 * Routes the page's named calls to command coroutines. dispatch_command finds the entry in a
 * static table grouped by name length, makes the arguments an object, and spawns a detached task.
 * That task waits on app.whole, runs the entry's runner, turns any exception into error text and
 * calls `reply` once with compact JSON or the error. Runners either drop the arguments (no_args)
 * or read and check them with text_arg and optional_text_arg before calling the command, so a bad
 * argument fails without the command starting.
 */
#include "main/dispatch.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "main/commands.hpp"
#include "runtime/runtime.hpp"

namespace orvalis {

using Runner = commands::Answer (*)(App&, const Json& args, std::string_view name);

// The runner is given the entry's name so its argument errors can name the command.
struct CommandEntry {
    std::string_view name;
    Runner run;
};

namespace {

// Argument readers: a missing key or a value of another JSON type is the argument error.
Result<std::string> text_arg(const Json& args, const char* key, std::string_view cmd) {
    auto it = args.find(key);
    // Only a JSON string is accepted; a number or null under the key gives the same error as a
    // missing key.
    if (it == args.end() || !it->is_string()) return fail(commands::argument_error_text(key, cmd));
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text_arg(const Json& args, const char* key, std::string_view cmd) {
    auto it = args.find(key);
    // A missing key and an explicit null both mean "not given" and are not errors; any other
    // non-string value is.
    if (it == args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(commands::argument_error_text(key, cmd));
    return std::optional<std::string>(it->get<std::string>());
}

// Adapts a command taking only App to the runner signature; any arguments the page sends are
// ignored.
template <commands::Answer (*F)(App&)>
commands::Answer no_args(App& app, const Json&, std::string_view) {
    return F(app);
}

commands::Answer run_restaurer_bdd(App& app, const Json& args, std::string_view cmd) {
    // Arguments are read in order, and the first bad one fails before the command is created.
    auto fichier = text_arg(args, "fichier", cmd);
    if (!fichier) co_return fail(fichier.error());
    auto code = optional_text_arg(args, "codeAppManuel", cmd);
    if (!code) co_return fail(code.error());
    auto answer = commands::restaurer_bdd(app, std::move(*fichier), std::move(*code));
    co_return co_await std::move(answer);
}

commands::Answer run_choisir_dossier(App& app, const Json& args, std::string_view cmd) {
    auto actuel = optional_text_arg(args, "actuel", cmd);
    if (!actuel) co_return fail(actuel.error());
    auto answer = commands::choisir_dossier_sauvegarde(app, std::move(*actuel));
    co_return co_await std::move(answer);
}

commands::Answer run_params_sauvegarder(App& app, const Json& args, std::string_view cmd) {
    auto it = args.find("cfg");
    // Only presence is checked here; any JSON type is passed on for params_sauvegarder to
    // validate.
    if (it == args.end()) co_return fail(commands::argument_error_text("cfg", cmd));
    auto answer = commands::params_sauvegarder(app, *it);
    co_return co_await std::move(answer);
}

commands::Answer run_update_configurer(App& app, const Json& args, std::string_view cmd) {
    auto key = text_arg(args, "secretKey", cmd);
    if (!key) co_return fail(key.error());
    auto answer = commands::update_configurer(app, std::move(*key));
    co_return co_await std::move(answer);
}

commands::Answer run_update_installer(App& app, const Json& args, std::string_view cmd) {
    auto version = text_arg(args, "version", cmd);
    if (!version) co_return fail(version.error());
    auto checksum = text_arg(args, "checksumZip", cmd);
    if (!checksum) co_return fail(checksum.error());
    auto answer = commands::update_installer(app, std::move(*version), std::move(*checksum));
    co_return co_await std::move(answer);
}

// Names grouped by length (11 to 26 bytes); a name is compared only with those of its length.
struct Group {
    // At most four names per length; only the first `count` entries are compared.
    std::array<CommandEntry, 4> entries;
    size_t count;
};

const std::array<Group, 16>& groups() {
    using namespace commands;
    // Built once on first use; index = length - 11, e.g. "initialiser" (11 bytes) is at 0 and
    // "choisir_dossier_sauvegarde" (26) at 15. A new name goes into its length's group with
    // `count` raised, within four entries.
    static const std::array<Group, 16> g = {{
        /*11*/ {{{{"initialiser", &no_args<initialiser>}, {"params_lire", &no_args<params_lire>}}}, 2},
        /*12*/ {{{{"scanner_logs", &no_args<scanner_logs>}}}, 1},
        /*13*/ {{{{"nettoyer_logs", &no_args<nettoyer_logs>}, {"restaurer_bdd", &run_restaurer_bdd}}}, 2},
        /*14*/ {{}, 0},
        /*15*/
        {{{{"rafraichir_etat", &no_args<rafraichir_etat>},
           {"arreter_serveur", &no_args<arreter_serveur>},
           {"sauvegarder_bdd", &no_args<sauvegarder_bdd>},
           {"update_verifier", &no_args<update_verifier>}}},
         4},
        /*16*/
        {{{{"scanner_serveurs", &no_args<scanner_serveurs>},
           {"demarrer_serveur", &no_args<demarrer_serveur>},
           {"update_installer", &run_update_installer}}},
         3},
        /*17*/ {{{{"update_configurer", &run_update_configurer}}}, 1},
        /*18*/
        {{{{"redemarrer_serveur", &no_args<redemarrer_serveur>},
           {"verifier_port_conf", &no_args<verifier_port_conf>},
           {"lister_sauvegardes", &no_args<lister_sauvegardes>},
           {"params_sauvegarder", &run_params_sauvegarder}}},
         4},
        /*19*/ {{{{"restaurer_port_conf", &no_args<restaurer_port_conf>}}}, 1},
        /*20*/ {{}, 0},
        /*21*/ {{}, 0},
        /*22*/ {{}, 0},
        /*23*/ {{}, 0},
        /*24*/ {{}, 0},
        /*25*/
        {{{{"ouvrir_fenetre_principale", &no_args<ouvrir_fenetre_principale>},
           {"dossier_sauvegarde_defaut", &no_args<dossier_sauvegarde_defaut>},
           {"update_etat_configuration", &no_args<update_etat_configuration>}}},
         3},
        /*26*/ {{{{"choisir_dossier_sauvegarde", &run_choisir_dossier}}}, 1},
    }};
    return g;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
    // Names outside 11..26 bytes cannot match, and the check keeps the index within 0..15.
    if (name.size() < 11 || name.size() > 26) return nullptr;
    const Group& g = groups()[name.size() - 11];
    for (size_t i = 0; i < g.count; ++i)
        if (g.entries[i].name == name) return &g.entries[i];
    return nullptr;
}

std::string_view command_name(const CommandEntry& e) { return e.name; }

bool dispatch_command(App& app, std::string_view name, Json args, Reply reply) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return false;
    // Any non-object value becomes an empty object, so a runner always looks keys up in an object
    // and a missing required key becomes its argument error.
    if (!args.is_object()) args = Json::object();
    // `app` is captured by reference and must outlive the task; `entry` points into the static
    // table, which stays valid.
    app.rt.spawn([&app, entry, args = std::move(args), reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        // Only a placeholder: both the normal path and the exception path overwrite it.
        Result<Json> answer = fail("");
        try {
            // Nothing runs while an installation cut short is being put back.
            auto whole = app.whole->wait();
            co_await std::move(whole);
            auto running = entry->run(app, args, entry->name);
            answer = co_await std::move(running);
        } catch (...) {
            // An exception from the wait or the command becomes error text, so `reply` is still
            // called.
            answer = fail(runtime::describe_task_failure(std::current_exception()));
        }
        // Exactly one `reply` call, whichever path was taken.
        if (answer)
            reply(to_compact(*answer));
        else
            reply(fail(answer.error()));
    });
    return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Commande {} introuvable.", name); }

namespace commands {

std::string argument_error_text(std::string_view key, std::string_view command, std::string_view detail) {
    // An empty detail gives the "missing or invalid" wording; otherwise the detail is appended
    // after the command name.
    if (detail.empty()) return fmt::format("Argument {} manquant ou invalide pour la commande {}.", key, command);
    return fmt::format("Argument {} invalide pour la commande {} : {}", key, command, detail);
}

}  // namespace commands
}  // namespace orvalis
