// Login, one query and close as a SQL login, a Kerberos login (the ticket
// cache) and an NTLM login (user and password), against the simulator's
// acceptor in this process and a throw-away KDC (scripts/kdc.sh) on
// loopback. Encryption off, so the figures are the logins' own.
// Run: build/bench/bench_winlogin (needs krb5-kdc, krb5-user, gss-ntlmssp)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "auth_acceptor.h"
#include "sim.h"
#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

// The realm and the simulator, made once for every benchmark.
struct realm {
    std::string dir, password;
    std::unique_ptr<tsrv::sim> simulation;
    std::unique_ptr<tsrv::server> srv;
    std::unique_ptr<tsrv::auth_acceptor> acceptor;
    bool ok = false;

    realm() {
        char tmpl[] = "/tmp/sqlkeep-bench-kdc-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string kdc = std::string(SQLKEEP_SOURCE_DIR) + "/scripts/kdc.sh";
        FILE *p = popen((kdc + " start " + dir).c_str(), "r");
        if (p == nullptr) return;
        char line[1024];
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            size_t eq = l.find('=');
            if (eq != std::string::npos) setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
        }
        if (pclose(p) != 0) return;
        std::ifstream(dir + "/alice.pw") >> password;
        tsrv::auth_settings settings;
        acceptor = std::make_unique<tsrv::auth_acceptor>(settings);
        simulation = std::make_unique<tsrv::sim>();
        srv = std::make_unique<tsrv::server>(false);
        srv->keep_records = false;
        simulation->install(*srv);
        tsrv::auth_acceptor *a = acceptor.get();
        const std::string sa_password = srv->expected_password;
        auto finish = [](const tsrv::request &, const std::string &, const std::vector<uint8_t> &before) {
            return tsrv::answer(tsrv::cat({before, tsrv::login_ok()}));
        };
        srv->on_login = [a, finish, sa_password](const tsrv::request &r) {
            bool sql = false;
            tsrv::plan plan = a->on_login(r, finish, sql);
            if (!sql) return plan;
            if (r.user == "sa" && r.password == sa_password) return finish(r, r.user, {});
            return tsrv::answer(tsrv::login_failed(r.user));
        };
        srv->on_sspi = [a, finish](const tsrv::request &r) { return a->on_sspi(r, finish); };
        if (!srv->start()) return;
        std::string svc = kdc + " service " + dir + " " + std::to_string(srv->port());
        std::string kinit = "kinit alice < " + dir + "/alice.pw > /dev/null";
        ok = system(svc.c_str()) == 0 && system(kinit.c_str()) == 0;
    }
    ~realm() {
        if (srv) srv->stop();
        if (!dir.empty()) {
            std::string stop = std::string(SQLKEEP_SOURCE_DIR) + "/scripts/kdc.sh stop " + dir + " && rm -rf " + dir;
            if (system(stop.c_str()) != 0) fprintf(stderr, "the KDC in %s did not stop\n", dir.c_str());
        }
    }
};

realm &the_realm() {
    static realm r;
    return r;
}

void BM_LoginQueryClose(benchmark::State &state) {
    static const int kinds[] = {TDS_AUTH_SQL, TDS_AUTH_KERBEROS, TDS_AUTH_NTLM};
    static const char *const labels[] = {"SQL", "KERBEROS", "NTLM"};
    const auto k = static_cast<size_t>(state.range(0));
    realm &r = the_realm();
    if (!r.ok) {
        state.SkipWithError("the KDC or the simulator did not start");
        return;
    }
    const char *user = k == 0 ? "sa" : k == 2 ? "SQLKEEP\\alice" : "";
    std::string password = k == 0 ? r.srv->expected_password : k == 2 ? r.password : "";
    static tds_row row;
    for (auto _ : state) {
        tds_conn conn;
        tds_security sec{};
        sec.authentication = kinds[k];
        if (tds_connect_ex(&conn, "localhost", r.srv->port(), user, password.c_str(), nullptr, 10000, nullptr,
                           nullptr, &sec) < 0 ||
            tds_exec(&conn, "SELECT @@VERSION", nullptr, &row, 1) != 1) {
            state.SkipWithError(conn.err);
            tds_close(&conn);
            break;
        }
        if (tds_auth_scheme_name(sec.auth_scheme) != std::string(labels[k])) {
            state.SkipWithError("logged in with another scheme");
            tds_close(&conn);
            break;
        }
        tds_close(&conn);
    }
    state.SetLabel(labels[k]);
}
BENCHMARK(BM_LoginQueryClose)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
