// Benchmarks of the client: the token walk over a large prepared answer
// (whole, with the trace off, on in another thread and on, and as 4 KiB
// packets arrive), the latency of a cancel while the server is silent, the
// deepest stack of a backup worker, a login with one query in each way of
// encrypting, and a strict TLS handshake, full and resumed. Run:
// build/bench/bench_client; the comparison with other clients is scripts/bench.sh
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_answer.h"
#include "sim.h"
#include "sqlkeep/sessions.h"
#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

// 100 000 rows of (nvarchar(64), int, decimal(18,2), nvarchar(32)).
const bytes &answer() {
    static const bytes a = bench::rows_answer(100000);
    return a;
}

// Walks answer handed over in payloads of `piece` bytes, as tds_exec sees it
// when packets arrive; false when the walk failed.
bool walk_in_pieces(token_walk *w, tds_conn *conn, const bytes &answer, size_t piece) {
    size_t have = 0, pos = 0;
    while (have < answer.size()) {
        have = std::min(answer.size(), have + piece);
        int64_t used = walk_tokens(w, conn, answer.data() + pos, answer.data() + have, have == answer.size());
        if (used < 0) return false;
        pos += static_cast<size_t>(used);
    }
    return true;
}

// The timed loop: the whole prepared answer walked at once, per iteration.
void walk_whole_answer(benchmark::State &state) {
    const bytes &a = answer();
    auto scratch = std::make_unique<tds_row>();
    auto meta = std::make_unique<tds_meta>();
    tds_conn conn{};
    for (auto _ : state) {
        token_walk w;
        token_walk_init(&w, meta.get(), nullptr, 0, scratch.get());
        int64_t used = walk_tokens(&w, &conn, a.data(), a.data() + a.size(), 1);
        benchmark::DoNotOptimize(used);
        if (w.decoded != 100000) state.SkipWithError("rows lost");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}

void BM_WalkWholeAnswer(benchmark::State &state) { walk_whole_answer(state); }
BENCHMARK(BM_WalkWholeAnswer)->Unit(benchmark::kMillisecond);

// The trace's cost on the same walk (one trace line per token): off (the
// walk above), while another thread traces (each token asks whether this
// thread traces), and traced to /dev/null (a formatted line and a write
// per token).
void walk_traced(benchmark::State &state, bool here) {
    int ready = 0, stop = 0;
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    char why[256];
    std::thread other;
    if (here) {
        if (tds_trace_begin("/dev/null", "bench", why, sizeof why) < 0) state.SkipWithError(why);
    } else {
        other = std::thread([&] {
            char w[256];
            tds_trace_begin("/dev/null", "other", w, sizeof w);
            pthread_mutex_lock(&mu);
            ready = 1;
            pthread_cond_broadcast(&cv);
            while (!stop) pthread_cond_wait(&cv, &mu);
            pthread_mutex_unlock(&mu);
            tds_trace_end();
        });
        pthread_mutex_lock(&mu);
        while (!ready) pthread_cond_wait(&cv, &mu);
        pthread_mutex_unlock(&mu);
    }
    walk_whole_answer(state);
    if (here) {
        tds_trace_end();
    } else {
        pthread_mutex_lock(&mu);
        stop = 1;
        pthread_cond_broadcast(&cv);
        pthread_mutex_unlock(&mu);
        other.join();
    }
}

void BM_WalkWholeAnswerOtherThreadTraces(benchmark::State &state) { walk_traced(state, false); }
BENCHMARK(BM_WalkWholeAnswerOtherThreadTraces)->Unit(benchmark::kMillisecond);

void BM_WalkWholeAnswerTraced(benchmark::State &state) { walk_traced(state, true); }
BENCHMARK(BM_WalkWholeAnswerTraced)->Unit(benchmark::kMillisecond);

// The same answer handed over in 4088-byte packet payloads, as tds_exec sees it.
void BM_WalkAsPacketsArrive(benchmark::State &state) {
    const bytes &a = answer();
    auto scratch = std::make_unique<tds_row>();
    auto meta = std::make_unique<tds_meta>();
    tds_conn conn{};
    for (auto _ : state) {
        token_walk w;
        token_walk_init(&w, meta.get(), nullptr, 0, scratch.get());
        if (!walk_in_pieces(&w, &conn, a, 4088) || w.decoded != 100000) state.SkipWithError("rows lost");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_WalkAsPacketsArrive)->Unit(benchmark::kMillisecond);

// One row holding an NVARCHAR(MAX) value of `state.range(0)` KiB in 4088-byte
// packet payloads: the value is streamed into the cell as its packets
// arrive, so this shows what walking a long value piece by piece costs.
bytes plp_answer(size_t value_bytes) {
    using namespace tsrv;
    tsrv::column text{"body", {0xE7, 0xFF, 0xFF, 0x09, 0x04, 0xD0, 0x00, 0x34}};
    bytes out = colmetadata({text});
    out.push_back(0xD1);
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value_bytes) >> (8 * i)));
    const size_t chunk = 8000;
    for (size_t done_bytes = 0; done_bytes < value_bytes; done_bytes += chunk) {
        size_t n = std::min(chunk, value_bytes - done_bytes);
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
        for (size_t j = 0; j < n; j += 2) {
            out.push_back('a');
            out.push_back(0);
        }
    }
    for (int i = 0; i < 4; i++) out.push_back(0);
    bytes d = done(0x10, 0xC1, 1);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

void BM_WalkLargeValueAsPacketsArrive(benchmark::State &state) {
    const bytes a = plp_answer(static_cast<size_t>(state.range(0)) * 1024);
    auto scratch = std::make_unique<tds_row>();
    auto meta = std::make_unique<tds_meta>();
    auto rows = std::make_unique<tds_row>();
    tds_conn conn{};
    for (auto _ : state) {
        token_walk w;
        token_walk_init(&w, meta.get(), rows.get(), 1, scratch.get());
        if (!walk_in_pieces(&w, &conn, a, 4088) || w.decoded != 1) state.SkipWithError("row lost");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_WalkLargeValueAsPacketsArrive)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// Time from raising the cancel flag to the failed read, server silent.
void BM_CancelLatencySilentServer(benchmark::State &state) {
    for (auto _ : state) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        tds_conn conn{};
        conn.sock = fds[0];
        int32_t flag = 0;
        conn.cancel = &flag;
        int64_t raised = 0, ended = 0;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            raised = tds_clock_ms();
            __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
        });
        tds_recv(&conn);
        ended = tds_clock_ms();
        t.join();
        state.SetIterationTime(static_cast<double>(ended - raised) / 1000.0);
        tds_close(&conn);
        close(fds[1]);
    }
}
BENCHMARK(BM_CancelLatencySilentServer)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The deepest stack a backup worker uses: the worker runs a whole backup
// against the simulated server (login through the resolver, the edition
// check, the backup with its progress messages, the verification) on a
// stack painted with a pattern, and the untouched part is measured. The
// worker threads' stack size (WORKER_STACK_SIZE) is chosen from this figure.
void BM_WorkerDeepestStack(benchmark::State &state) {
    using namespace tsrv;
    sim simulation;  // declared first: it outlives the server's threads
    simulation.backup_ms = 20;
    server srv(false);
    simulation.install(srv);
    if (!srv.start()) state.SkipWithError("server");
    const std::string config = "{\"host\":\"localhost\",\"port\":" + std::to_string(srv.port()) +
                               ",\"user\":\"sa\",\"password\":\"fixture-pass\",\"database\":\"Sales\","
                               "\"out_path\":\"" + default_backup_folder + "/bench.bak\",\"verify\":true}";
    constexpr size_t STACK = 8u << 20;
    constexpr uint8_t PAINT = 0xA5;
    size_t deepest = 0;
    for (auto _ : state) {
        backup_session *s = &g_sessions[0];
        clear_session(s);
        if (parse_config(config.c_str(), &s->cfg) < 0) state.SkipWithError("config");
        s->state.store(STATE_STARTING);
        void *stack = nullptr;
        if (posix_memalign(&stack, 65536, STACK) != 0) state.SkipWithError("memory");
        memset(stack, PAINT, STACK);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, STACK);
        pthread_t t;
        if (pthread_create(&t, &attr, backup_worker, s) != 0) state.SkipWithError("thread");
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        if (s->state.load() != STATE_DONE) state.SkipWithError(s->error);
        // The stack grows down from the top: the lowest touched byte marks its depth.
        const auto *low = static_cast<const uint8_t *>(stack);
        size_t untouched = 0;
        while (untouched < STACK && low[untouched] == PAINT) untouched++;
        deepest = std::max(deepest, STACK - untouched);
        free(stack);
        clear_session(s);
    }
    state.counters["deepest_stack_KiB"] = static_cast<double>(deepest) / 1024;
    state.counters["worker_stack_KiB"] = static_cast<double>(WORKER_STACK_SIZE) / 1024;
}
BENCHMARK(BM_WorkerDeepestStack)->Iterations(5)->Unit(benchmark::kMillisecond);

// Login, the version query and close against the simulator, in each way of
// encrypting: 0 clear, 1 TLS for the login only, 2 TLS for the session,
// 3 TDS 8.0 strict (certificates not checked: the cost is the TLS itself).
void BM_LoginQueryClose(benchmark::State &state) {
    static const int settings[] = {2, 0, 1, 0};
    static const int modes[] = {TDS_ENCRYPT_OPTIONAL, TDS_ENCRYPT_OPTIONAL, TDS_ENCRYPT_OPTIONAL,
                                TDS_ENCRYPT_STRICT};
    const auto m = static_cast<size_t>(state.range(0));
    tsrv::sim simulation;
    tsrv::server srv(false);
    srv.keep_records = false;
    srv.encryption = settings[m];
    simulation.install(srv);
    if (!srv.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    static tds_row row;
    for (auto _ : state) {
        tds_conn conn;
        tds_security sec{};
        sec.encrypt = modes[m];
        sec.trust_server_certificate = 1;
        if (tds_connect_ex(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr, 10000, nullptr, nullptr,
                               &sec) < 0 ||
            tds_exec(&conn, "SELECT @@VERSION", nullptr, &row, 1) != 1) {
            state.SkipWithError(conn.err);
            tds_close(&conn);
            break;
        }
        tds_close(&conn);
    }
    state.SetLabel(tds_encryption_name(static_cast<int>(m)));
}
BENCHMARK(BM_LoginQueryClose)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A strict TLS handshake on a socket pair against a server that hands out
// tickets (as servers offering resumption do), with the session kept from
// the connection before (Arg 1) or a full handshake each time (Arg 0: a
// server name of its own per connection, so no kept session matches).
// Client and server run on two threads: the figure is the handshake's time.
void BM_StrictHandshake(benchmark::State &state) {
    const bool resume = state.range(0) == 1;
    static const tsrv::tls_identity id = tsrv::make_identity();
    SSL_CTX *srv = SSL_CTX_new(TLS_server_method());
    BIO *cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    BIO *kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(srv, cert);
    SSL_CTX_use_PrivateKey(srv, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    signal(SIGPIPE, SIG_IGN);
    long n = 0, resumed = 0;
    for (auto _ : state) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) break;
        std::thread server([srv, fd = fds[1]] {
            SSL *ssl = SSL_new(srv);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                SSL_write(ssl, "ok", 2);
                char b[16];
                while (SSL_read(ssl, b, sizeof b) > 0) {
                }
            }
            SSL_free(ssl);
            close(fd);
        });
        tds_conn conn{};
        conn.sock = fds[0];
        std::string host = resume ? "localhost" : "host" + std::to_string(n);
        tls_params p{1, 0, nullptr, host.c_str(), nullptr};
        tds_deadline dl{tds_clock_ms() + 10000, "login timed out"};
        uint8_t ok[2];
        if (tls_start(&conn, &p, &dl, nullptr, 0) != 0 || stream_read_full(&conn, ok, 2, &dl) != 0) {
            state.SkipWithError(conn.err);
            tds_close(&conn);
            server.join();
            break;
        }
        resumed += tls_session_resumed(&conn) == 1;
        n++;
        tds_close(&conn);
        server.join();
    }
    state.counters["resumed"] = n > 0 ? static_cast<double>(resumed) / static_cast<double>(n) : 0;
    SSL_CTX_free(srv);
}
BENCHMARK(BM_StrictHandshake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
