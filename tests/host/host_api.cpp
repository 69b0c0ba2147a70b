// dlopen loader of the built library for the host tests.
#include "host_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Connects the table of function pointers to one loaded library, which either the process-wide
// instance or a private copy supplies. Each name is looked up even after a miss, but only the
// first missing one is reported. Success is judged by *error being empty, so it must be empty on
// entry; after a failure, pointers already found stay set.
bool bind(sqlkeep_api *a, void *h, std::string *error) {
    auto sym = [&](const char *name) -> void * {
        void *p = dlsym(h, name);
        if (p == nullptr && error->empty()) *error = std::string("missing symbol ") + name;
        return p;
    };
    a->handle = h;
    a->version = reinterpret_cast<const char *(*)()>(sym("sqlkeep_version"));
    a->last_error = reinterpret_cast<const char *(*)()>(sym("sqlkeep_last_error"));
    a->test_connection = reinterpret_cast<const char *(*)(const char *)>(sym("sqlkeep_test_connection"));
    a->list_databases = reinterpret_cast<const char *(*)(const char *)>(sym("sqlkeep_list_databases"));
    a->start = reinterpret_cast<int32_t (*)(const char *)>(sym("sqlkeep_start"));
    a->status = reinterpret_cast<int32_t (*)(int32_t)>(sym("sqlkeep_status"));
    a->progress = reinterpret_cast<const char *(*)(int32_t)>(sym("sqlkeep_progress"));
    a->result = reinterpret_cast<const char *(*)(int32_t)>(sym("sqlkeep_result"));
    a->cancel = reinterpret_cast<void (*)(int32_t)>(sym("sqlkeep_cancel"));
    a->free_session = reinterpret_cast<void (*)(int32_t)>(sym("sqlkeep_free"));
    return error->empty();
}

}  // namespace

const sqlkeep_api &api() {
    // The static local is initialized once, even when several threads make the first call
    // together, and later calls return the same table.
    static sqlkeep_api a = [] {
        sqlkeep_api r;
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
        // the library's symbols out of the global scope, so lookups go through the handle.
        void *h = dlopen(SQLKEEP_SO, RTLD_NOW | RTLD_LOCAL);
        std::string error;
        if (h == nullptr) error = dlerror();
        if (h == nullptr || !bind(&r, h, &error)) {
            fprintf(stderr, "cannot load %s: %s\n", SQLKEEP_SO, error.c_str());
            std::exit(2);
        }
        return r;
    }();
    return a;
}

// Opening SQLKEEP_SO again would return the instance already loaded, static data included, so the
// copy gets a file of its own.
sqlkeep_api load_fresh_copy(std::string *error) {
    sqlkeep_api r;
    std::string path = std::string(SQLKEEP_BINARY_DIR) + "/fresh-copy-" + std::to_string(getpid()) + ".so";
    {
        // The block closes both streams, flushing the copy to disk before dlopen reads it.
        std::ifstream in(SQLKEEP_SO, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out) {
            *error = "cannot copy the library";
            return r;
        }
    }
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The name can go at once, whether or not loading worked: a loaded library stays mapped
    // without it.
    unlink(path.c_str());
    if (h == nullptr) {
        *error = dlerror();
        return r;
    }
    // Callers test the handle, so a partly bound table is returned with a null one.
    if (!bind(&r, h, error)) r.handle = nullptr;
    return r;
}

// extra is inserted unescaped just before the closing brace, so it must bring its own leading
// comma and valid JSON members.
std::string config_doc(uint16_t port, const std::string &extra) {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":\"sa\",\"password\":\"" +
           fixture_password + "\"" + extra + "}";
}
