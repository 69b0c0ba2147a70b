// The built quorvex-sqlkeep.so as a host sees it: loaded with dlopen, used
// only through its exported functions.
#pragma once

#include <cstdint>
#include <string>

struct sqlkeep_api {
    void *handle = nullptr;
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

// The library of this build, loaded once for the process (aborts the test
// binary with a message when it cannot be loaded).
const sqlkeep_api &api();

// A private copy of the library file, loaded on its own: its tables and
// buffers are those of a fresh load. Empty handle when loading failed.
sqlkeep_api load_fresh_copy(std::string *error);

// A configuration document for the test server on 127.0.0.1:port with the
// fixture login; extra members (",\"database\":\"x\"") are appended.
std::string config_doc(uint16_t port, const std::string &extra = "");

// The fixture password: it must never appear in an answer.
inline const std::string fixture_password = "fixture-pass";
