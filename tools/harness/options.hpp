#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "main/app.hpp"
#include "util/result.hpp"

namespace orvalis::harness {

struct Options {
    std::filesystem::path install_root;
    std::optional<std::filesystem::path> config_dir;
    bool no_config_dir = false;
    std::optional<std::filesystem::path> documents_dir;
    bool no_documents_dir = false;
    std::optional<std::filesystem::path> temp_dir;  // the private temporary folder itself, checked as the default is
    std::string update_url = "http://127.0.0.1:9";
    std::string update_token;
    std::optional<std::filesystem::path> ca_file;
    std::optional<std::string> local_ipv4;
    std::optional<std::filesystem::path> pick_folder;
    std::optional<unsigned short> serve_port;
};

Result<Options> parse_options(int argc, char** argv);

// The application the harness runs: the program's own, with the options' settings in place of
// the build's and the system's.
App make_app(const Options& o, shell::Shell& shell, runtime::Runtime& rt);

// The runtime of a harness run: as many workers as cores (at least 4), a large blocking pool.
runtime::Runtime make_runtime();

// Runs the program's set-up step; on failure says why on standard error and answers false.
bool set_up(App& app);

// The two modes.
int run_stdin_mode(const Options& o);
int run_serve_mode(const Options& o);

}  // namespace orvalis::harness
