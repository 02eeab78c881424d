#pragma once
// The locale the program was started in (LC_ALL), for the length of a scope.
#include <stdlib.h>

#include <optional>
#include <string>

namespace test_support {

struct ScopedLocale {
    std::optional<std::string> saved;
    explicit ScopedLocale(const char* name) {
        if (const char* v = ::getenv("LC_ALL")) saved = v;
        ::setenv("LC_ALL", name, 1);
    }
    ~ScopedLocale() {
        if (saved)
            ::setenv("LC_ALL", saved->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
};

}  // namespace test_support
