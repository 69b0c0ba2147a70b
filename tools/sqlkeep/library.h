// quorvex-sqlkeep.so as the command-line host sees it: loaded with dlopen and
// reached only through its exported functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct library {
    void *handle = nullptr;
    std::string path;  // the file that was loaded
    const char *(*version)() = nullptr;
    const char *(*last_error)() = nullptr;
    const char *(*test_connection)(const char *) = nullptr;
    const char *(*list_databases)(const char *) = nullptr;
    int32_t (*start)(const char *) = nullptr;
    int32_t (*status)(int32_t) = nullptr;
    const char *(*progress)(int32_t) = nullptr;
    const char *(*result)(int32_t) = nullptr;
    void (*cancel)(int32_t) = nullptr;
    void (*free_session)(int32_t) = nullptr;
};

// Where to look for the library, in order: the explicit path (--lib) when
// given, else SQLKEEP_LIB when set; else, for the program of the build tree,
// the library of that tree; for an installed program, PREFIX/LIBDIR of the
// prefix it sits in, its own folder, the configured install path and the
// dynamic loader's own search.
std::vector<std::string> library_candidates(const std::string &explicit_path);

// Loads the first candidate that opens and resolves every export. On failure
// returns false with the loader's reasons in err.
bool load_library(const std::vector<std::string> &candidates, library &lib, std::string &err);

}  // namespace cli
