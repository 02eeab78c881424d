// HTTP mode: the embedded pages and the commands over HTTP on 127.0.0.1.
#include <iostream>

#include "options.hpp"

namespace orvalis::harness {

int run_serve_mode(const Options&) {
    std::cerr << "le mode --serve n'est pas encore disponible" << std::endl;
    return 2;
}

}  // namespace orvalis::harness
