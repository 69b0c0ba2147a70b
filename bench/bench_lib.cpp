// The library's side of the client comparison (bench/compare.py): a host of
// quorvex-sqlkeep.so that uses only the public headers, against bench-server.
//   bench-lib PORT LATENCY_ITERATIONS ROWS REPS
//     LATENCY_ITERATIONS times tds_connect + "SELECT 1" + tds_close, then
//     one connection that runs the ROWS query REPS times (every value is
//     decoded to text; the first row is kept and checked).
//   bench-lib PORT sessions ROUNDS
//     ROUNDS times: four backup sessions on a silent server; their wake-ups
//     in one second (voluntary context switches of the worker threads) and
//     the time from sqlkeep_cancel to the failed state, each session.
//   bench-lib PORT logins N CA_FILE
//     N times each: sqlkeep_test_connection (login, version query, close)
//     in mandatory mode with the certificate not checked, checked against
//     CA_FILE, and checked against the system's store (SSL_CERT_FILE, which
//     the caller points at a bundle that holds the server's authority).
// Prints "key value" lines: latency_us, rows_ms (medians), rows_first,
// reads_per_query (socket reads of the library per rows query), peak_kb
// (VmHWM at the end), idle_wakeups_per_s, cancel_ms (median),
// login_{trusted,ca_file,system}_us (medians) and _cpu_us (mean CPU time of
// the process per login). Password from BENCH_PASSWORD.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_answer.h"
#include "bench_util.h"
#include "sqlkeep.h"
#include "tds_client.h"

// Every recv of the library comes here (the executable's definition comes
// first in the lookup), so that its socket reads can be counted.
std::atomic<long> g_recv_calls{0};

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
    g_recv_calls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

namespace {

using bench::clock_type;
using bench::median;
using bench::peak_rss_kb;
using bench::since_us;

int fail(const char *what, const char *err) {
    fprintf(stderr, "bench-lib: %s: %s\n", what, err);
    return 1;
}

// Sum of the voluntary context switches of every thread but the main one.
long worker_switches() {
    long sum = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    std::string self = std::to_string(getpid());
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) sum += atol(line + 24);
        }
        fclose(f);
    }
    closedir(d);
    return sum;
}

int run_sessions(int port, const char *password, int rounds) {
    char config[1024];
    snprintf(config, sizeof config,
             "{\"host\":\"127.0.0.1\",\"port\":%d,\"user\":\"sa\",\"password\":\"%s\","
             "\"database\":\"bench\",\"out_path\":\"/bench/none.bak\",\"verify\":false}",
             port, password);
    std::vector<double> wakeups, cancel_ms;
    for (int r = 0; r < rounds; r++) {
        int32_t ids[SQLKEEP_MAX_SESSIONS];
        for (int i = 0; i < SQLKEEP_MAX_SESSIONS; i++) {
            ids[i] = sqlkeep_start(config);
            if (ids[i] < 0) return fail("sqlkeep_start", sqlkeep_last_error());
        }
        // Running, and long enough for the statement to have gone out.
        for (int t = 0; t < 5000; t++) {
            bool all = true;
            for (int32_t id : ids) all = all && sqlkeep_status(id) == SQLKEEP_STATE_RUNNING;
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int32_t id : ids) {
            if (sqlkeep_status(id) != SQLKEEP_STATE_RUNNING) return fail("session", sqlkeep_result(id));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long before = worker_switches();
        auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long after = worker_switches();
        wakeups.push_back(static_cast<double>(after - before) / (since_us(t0) / 1e6) /
                          SQLKEEP_MAX_SESSIONS);
        for (int32_t id : ids) {
            auto c0 = clock_type::now();
            sqlkeep_cancel(id);
            // Bounded: 20 s of 20 µs naps.
            for (int t = 0; t < 1000000 && sqlkeep_status(id) != SQLKEEP_STATE_FAILED; t++)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            cancel_ms.push_back(since_us(c0) / 1000);
            if (sqlkeep_status(id) != SQLKEEP_STATE_FAILED) return fail("cancel", "not seen");
            sqlkeep_free(id);
        }
    }
    printf("idle_wakeups_per_s %.2f\n", median(wakeups));
    printf("cancel_ms %.3f\n", median(cancel_ms));
    return 0;
}

double cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int run_logins(int port, const char *password, int n, const char *ca_file) {
    struct kind {
        const char *name, *extra;
    };
    const std::string with_ca = std::string(",\"ca_file\":\"") + ca_file + "\"";
    const kind kinds[] = {
        {"trusted", ",\"trust_server_certificate\":true"},
        {"ca_file", with_ca.c_str()},
        {"system", ""},
    };
    for (const kind &k : kinds) {
        char config[2048];
        snprintf(config, sizeof config,
                 "{\"host\":\"127.0.0.1\",\"port\":%d,\"user\":\"sa\",\"password\":\"%s\","
                 "\"encrypt\":\"mandatory\"%s}",
                 port, password, k.extra);
        std::vector<double> us;
        double cpu0 = cpu_us();
        for (int i = 0; i < n; i++) {
            auto t0 = clock_type::now();
            const char *answer = sqlkeep_test_connection(config);
            us.push_back(since_us(t0));
            if (strncmp(answer, "{\"ok\":true", 10) != 0) return fail(k.name, answer);
        }
        printf("login_%s_us %.1f\n", k.name, median(us));
        printf("login_%s_cpu_us %.1f\n", k.name, (cpu_us() - cpu0) / n);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *password = getenv("BENCH_PASSWORD");
    if (password == nullptr) return fail("BENCH_PASSWORD", "not set");
    if (argc == 4 && strcmp(argv[2], "sessions") == 0)
        return run_sessions(atoi(argv[1]), password, atoi(argv[3]));
    if (argc == 5 && strcmp(argv[2], "logins") == 0)
        return run_logins(atoi(argv[1]), password, atoi(argv[3]), argv[4]);
    if (argc != 5) {
        fprintf(stderr, "usage: bench-lib PORT LATENCY_ITERATIONS ROWS REPS | PORT sessions ROUNDS | "
                        "PORT logins N CA_FILE\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int iterations = atoi(argv[2]);
    long nrows = atol(argv[3]);
    int reps = atoi(argv[4]);

    auto conn = std::make_unique<tds_conn>();
    auto meta = std::make_unique<tds_meta>();
    auto row = std::make_unique<tds_row>();
    std::vector<double> latency;
    for (int i = 0; i < iterations; i++) {
        auto t0 = clock_type::now();
        if (tds_connect(conn.get(), "127.0.0.1", port, "sa", password, nullptr) < 0)
            return fail("tds_connect", conn->err);
        int n = tds_exec(conn.get(), bench::LATENCY_SQL, meta.get(), row.get(), 1);
        tds_close(conn.get());
        latency.push_back(since_us(t0));
        if (n != 1 || strcmp(row->cells[0], "1") != 0) return fail("SELECT 1", conn->err);
    }
    if (iterations > 0) printf("latency_us %.1f\n", median(latency));

    if (nrows > 0 && reps > 0) {
        if (tds_connect(conn.get(), "127.0.0.1", port, "sa", password, nullptr) < 0)
            return fail("tds_connect", conn->err);
        std::string sql = bench::rows_sql(nrows);
        std::vector<double> ms;
        long reads0 = g_recv_calls.load();
        for (int r = 0; r < reps; r++) {
            auto t0 = clock_type::now();
            int n = tds_exec(conn.get(), sql.c_str(), meta.get(), row.get(), 1);
            ms.push_back(since_us(t0) / 1000);
            if (n != 1 || meta->ncols != 4) return fail("rows", conn->err);
        }
        printf("reads_per_query %.1f\n", static_cast<double>(g_recv_calls.load() - reads0) / reps);
        tds_close(conn.get());
        printf("rows_ms %.3f\n", median(ms));
        printf("rows_first %s|%s|%s|%s\n", row->cells[0], row->cells[1], row->cells[2], row->cells[3]);
    }
    printf("peak_kb %ld\n", peak_rss_kb());
    return 0;
}
