/*
 * Harness entry: bad options exit with status 2; a --serve port picks HTTP mode, otherwise
 * standard-input mode.
 */
#include <iostream>

#include "options.hpp"

int main(int argc, char** argv) {
    auto opts = orvalis::harness::parse_options(argc, argv);
    if (!opts) {
        std::cerr << "orvalis-harness : " << opts.error() << std::endl;
        return 2;
    }
    return opts->serve_port ? orvalis::harness::run_serve_mode(*opts) : orvalis::harness::run_stdin_mode(*opts);
}
