// bench-server: the test server with the benchmarks' prepared answers, for
// the comparison of TDS clients (bench/compare.py). Prints "listening on
// 127.0.0.1:PORT" first (port 0, the kernel's choice, unless --port N) and serves until SIGTERM or SIGINT. Login "sa" with
// the fixture password in BENCH_PASSWORD. Batches:
//   "SELECT 1"                      one row of one INT column
//   "SELECT * FROM bench_rows_N"    N rows (100000 and 1000000 are prepared)
//   "BACKUP ..."                    silence for an hour, as a server busy with a
//                                   long backup: only an ATTENTION ends it
//                                   (acknowledged, as a real server does)
//   anything else                   a DONE (the peers' SET statements)
// Each answer goes out as prepared runs of 4096-byte packets, shared by
// every request, so the server spends no time encoding while clients read;
// a run is at most 64 KiB, so that inside TLS the server encrypts and sends
// piece by piece (each send of the test server encrypts its bytes whole
// before any goes out) and the client decrypts while the server encrypts.
// With --encryption N (0 OFF, 1 ON, 2 NOT_SUP, the default) and --tls-dir
// DIR the server encrypts as a server with that setting does, with a
// certificate for 127.0.0.1 and localhost signed by an authority made for
// the run, whose certificate it writes to DIR/ca.pem.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench_answer.h"
#include "tds_server.h"

namespace {

using shared_wire = std::shared_ptr<const std::vector<uint8_t>>;

constexpr size_t RUN_BYTES = 16 * 4096;

// The answer's packets in runs of at most RUN_BYTES, each a send of its own.
tsrv::plan prepare(const bench::bytes &payload) {
    const std::vector<uint8_t> wire = tsrv::packets(payload, 4096);
    tsrv::plan p;
    for (size_t at = 0; at < wire.size(); at += RUN_BYTES) {
        size_t n = std::min(RUN_BYTES, wire.size() - at);
        p.push_back(tsrv::do_send_shared(std::make_shared<const std::vector<uint8_t>>(
            wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n))));
    }
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    long port = 0, encryption = 2;
    const char *tls_dir = nullptr;
    bool usage = argc % 2 != 1;
    for (int i = 1; i + 1 < argc && !usage; i += 2) {
        char *end = nullptr;
        if (strcmp(argv[i], "--port") == 0) {
            port = strtol(argv[i + 1], &end, 10);
            usage = *end != '\0' || port < 0 || port > 65535;
        } else if (strcmp(argv[i], "--encryption") == 0) {
            encryption = strtol(argv[i + 1], &end, 10);
            usage = *end != '\0' || encryption < 0 || encryption > 3;
        } else if (strcmp(argv[i], "--tls-dir") == 0) {
            tls_dir = argv[i + 1];
        } else {
            usage = true;
        }
    }
    if (usage || (encryption != 2 && tls_dir == nullptr)) {
        fprintf(stderr, "usage: bench-server [--port N] [--encryption N --tls-dir DIR] (password in BENCH_PASSWORD)\n");
        return 2;
    }
    const char *pw = getenv("BENCH_PASSWORD");
    if (pw == nullptr || *pw == '\0') {
        fprintf(stderr, "bench-server: BENCH_PASSWORD is not set\n");
        return 2;
    }
    const sigset_t stop_signals = tsrv::block_stop_signals();  // before any thread starts

    std::map<std::string, tsrv::plan> answers;
    answers[bench::LATENCY_SQL] = prepare(bench::latency_answer());
    for (long n : {100000L, 1000000L}) answers[bench::rows_sql(n)] = prepare(bench::rows_answer(n));
    const tsrv::plan done = prepare(tsrv::done());

    tsrv::server srv(false);
    srv.listen_port = static_cast<uint16_t>(port);
    srv.encryption = static_cast<int>(encryption);
    if (tls_dir != nullptr) {
        tsrv::identity_options ca_opts;
        ca_opts.names = {};
        ca_opts.common_name = "bench authority";
        ca_opts.ca = true;
        const tsrv::tls_identity ca = tsrv::make_identity(ca_opts);
        tsrv::identity_options opts;
        opts.issuer = &ca;
        srv.identity = tsrv::make_identity(opts);
        std::ofstream(std::string(tls_dir) + "/ca.pem") << ca.cert_pem;
        if (ca.cert_pem.empty() || srv.identity.cert_pem.empty()) {
            fprintf(stderr, "bench-server: cannot make the certificates\n");
            return 1;
        }
    }
    srv.expected_user = "sa";
    srv.expected_password = pw;
    srv.keep_records = false;
    srv.on_batch = [&answers, done](const tsrv::request &r) {
        if (r.sql.rfind("BACKUP", 0) == 0) return tsrv::plan{tsrv::do_sleep(3600 * 1000)};
        auto it = answers.find(r.sql);
        return it != answers.end() ? it->second : done;
    };
    return tsrv::serve_until_stopped(srv, stop_signals);
}
