/*
 * Turns the harness command line into Options and builds the application from them. parse_options
 * starts from the build's install root and update token, then walks the arguments once. Options
 * taking a value consume the next argument, and the first unknown option, missing value or bad
 * port ends parsing with an error. make_app starts from the system's user folders and lets each
 * option override one of them. make_runtime and set_up are the steps both run modes take before
 * serving.
 */
#include "options.hpp"

#include <charconv>
#include <cstring>
#include <iostream>
#include <thread>

#include "build_config.hpp"

namespace orvalis::harness {

Result<Options> parse_options(int argc, char** argv) {
    Options o;
    o.install_root = build::INSTALL_ROOT;
    o.update_token = build::UPDATE_TOKEN;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument by advancing i, so the loop does not read it again as an option.
        // A value is missing when the option is the last argument.
        const auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return failf("option {} : valeur manquante", a);
            return std::string(argv[++i]);
        };
        Result<std::string> v;
        if (a == "--no-config-dir") {
            o.no_config_dir = true;
        } else if (a == "--no-documents-dir") {
            o.no_documents_dir = true;
        } else if (a == "--install-root" || a == "--config-dir" || a == "--documents-dir" || a == "--temp-dir" ||
                   a == "--update-url" || a == "--update-token" || a == "--ca-file" || a == "--local-ipv4" ||
                   a == "--pick-folder" || a == "--serve") {
            v = value();
            if (!v) return fail(v.error());
            if (a == "--install-root")
                o.install_root = *v;
            else if (a == "--config-dir")
                o.config_dir = *v;
            else if (a == "--documents-dir")
                o.documents_dir = *v;
            else if (a == "--temp-dir")
                o.temp_dir = *v;
            else if (a == "--update-url")
                o.update_url = *v;
            else if (a == "--update-token")
                o.update_token = *v;
            else if (a == "--ca-file")
                o.ca_file = *v;
            else if (a == "--local-ipv4")
                o.local_ipv4 = *v;
            else if (a == "--pick-folder")
                o.pick_folder = *v;
            else {
                unsigned short port = 0;
                auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
                // The whole text must be a number from 1 to 65535. In '8080x', p stops short of
                // the end; '70000' overflows unsigned short and gives an error code; '0' is
                // refused.
                if (ec != std::errc() || p != v->data() + v->size() || port == 0)
                    return failf("option --serve : port invalide {}", *v);
                o.serve_port = port;
            }
        } else {
            return failf("option inconnue : {}", a);
        }
    }
    return o;
}

App make_app(const Options& o, shell::Shell& shell, runtime::Runtime& rt) {
    platform::UserFolders folders = platform::system_user_folders();
    if (o.config_dir) folders.config_dir = *o.config_dir;
    // Applied after --config-dir, so --no-config-dir wins whatever their order on the command
    // line. The folder becomes a failure result, not an empty value.
    if (o.no_config_dir) folders.config_dir = fail("dossier désactivé par --no-config-dir");
    if (o.documents_dir) folders.documents = *o.documents_dir;
    // Likewise, --no-documents-dir removes the documents folder even if --documents-dir was given.
    if (o.no_documents_dir) folders.documents.reset();
    if (o.temp_dir) folders.temp = *o.temp_dir;
    return App{shell,
               rt,
               platform::make_installation(o.install_root),
               std::move(folders),
               UpdateSettings{o.update_url, o.update_token, o.ca_file},
               o.local_ipv4};
}

// hardware_concurrency may return 0; std::max still gives 4 workers.
runtime::Runtime make_runtime() { return runtime::Runtime(std::max(4u, std::thread::hardware_concurrency()), 64); }

bool set_up(App& app) {
    if (auto r = setup_app(app); !r) {
        std::cerr << "erreur à la mise en place : " << r.error() << std::endl;
        return false;
    }
    return true;
}

}  // namespace orvalis::harness
