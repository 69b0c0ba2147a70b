// dlopen and dlsym of quorvex-sqlkeep.so. The program never links the
// library: it depends only on the exported C functions, like any host.
#include "library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace cli {

namespace {

std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

// The path with every link and dot resolved, or "" when it does not exist.
std::string real_path(const std::string &p) {
    if (p.empty()) return "";
    char *r = realpath(p.c_str(), nullptr);
    if (r == nullptr) return "";
    std::string out = r;
    free(r);
    return out;
}

std::string parent_dir(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

bool file_exists(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

template <typename F>
bool resolve(void *h, const char *name, F &fn, std::string &err) {
    void *sym = dlsym(h, name);
    if (!sym) {
        err = std::string("missing export ") + name;
        return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

std::vector<std::string> library_candidates(const std::string &explicit_path) {
    if (!explicit_path.empty()) return {explicit_path};
    const char *env = getenv("SQLKEEP_LIB");
    if (env && *env) return {env};
    // The program of the build tree loads the library of the same tree; any
    // other copy is an installed one and never looks into a build tree,
    // which may hold an older library.
    std::string self = real_path(self_exe());
    if (!self.empty() && self == real_path(SQLKEEP_BUILD_CLI)) return {SQLKEEP_BUILD_LIB};
    std::vector<std::string> out;
    std::string dir = parent_dir(self);
    // PREFIX/bin/sqlkeep beside PREFIX/lib/quorvex-sqlkeep.so, wherever the
    // tree was installed (cmake --install --prefix P).
    if (!dir.empty() && file_exists(dir + "/../" SQLKEEP_INSTALL_LIBDIR "/quorvex-sqlkeep.so"))
        out.push_back(real_path(dir + "/../" SQLKEEP_INSTALL_LIBDIR "/quorvex-sqlkeep.so"));
    if (!dir.empty() && file_exists(dir + "/quorvex-sqlkeep.so")) out.push_back(dir + "/quorvex-sqlkeep.so");
    if (file_exists(SQLKEEP_INSTALL_LIB)) out.push_back(SQLKEEP_INSTALL_LIB);
    out.push_back("quorvex-sqlkeep.so");  // the loader's search path
    return out;
}

bool load_library(const std::vector<std::string> &candidates, library &lib, std::string &err) {
    std::string reasons;
    for (const std::string &path : candidates) {
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *e = dlerror();
            if (!reasons.empty()) reasons += "; ";
            reasons += e ? e : path + ": cannot open";
            continue;
        }
        library l;
        l.handle = h;
        l.path = path;
        std::string e;
        if (resolve(h, "sqlkeep_version", l.version, e) && resolve(h, "sqlkeep_last_error", l.last_error, e) &&
            resolve(h, "sqlkeep_test_connection", l.test_connection, e) &&
            resolve(h, "sqlkeep_list_databases", l.list_databases, e) &&
            resolve(h, "sqlkeep_start", l.start, e) && resolve(h, "sqlkeep_status", l.status, e) &&
            resolve(h, "sqlkeep_progress", l.progress, e) && resolve(h, "sqlkeep_result", l.result, e) &&
            resolve(h, "sqlkeep_cancel", l.cancel, e) && resolve(h, "sqlkeep_free", l.free_session, e)) {
            lib = l;
            return true;
        }
        dlclose(h);
        if (!reasons.empty()) reasons += "; ";
        reasons += path + ": " + e;
    }
    err = "cannot load quorvex-sqlkeep.so (" + reasons + "); pass --lib PATH or set SQLKEEP_LIB";
    return false;
}

}  // namespace cli
