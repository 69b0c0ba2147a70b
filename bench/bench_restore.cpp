// Benchmarks of restores: planning from a history of N backup sets (a full
// each week, a differential each day, a log every 15 minutes; the plan is
// one sort of the logs at most, then linear), and reading a RESTORE
// HEADERONLY answer of the simulator's into the plan's catalogue (the token
// walk with exact values, then the row reader), as a restore reads one.
// Run: build/bench/bench_restore
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"
#include "sqlkeep/restore.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

// A catalogue of n sets in history order: weeks of 1 full, 6 differentials
// and 96 logs a day, LSNs growing by 1000 a set, one file each.
backup_catalog history(size_t n) {
    backup_catalog c{};
    uint64_t lsn = 37000000010000000ull, base = 0;
    int64_t minute = 0;
    for (size_t i = 0; i < n; i++) {
        backup_set_info s{};
        const size_t in_week = i % (7 * 97);
        s.kind = in_week == 0 ? 'D' : in_week % 97 == 0 ? 'I' : 'L';
        s.position = 1;
        const uint64_t first = lsn, last = lsn + 1000;
        snprintf(s.first_lsn, sizeof s.first_lsn, "%llu", static_cast<unsigned long long>(s.kind == 'L' ? first - 1000 : first));
        snprintf(s.last_lsn, sizeof s.last_lsn, "%llu", static_cast<unsigned long long>(last));
        if (s.kind == 'D') base = first + 10;
        snprintf(s.checkpoint_lsn, sizeof s.checkpoint_lsn, "%llu",
                 static_cast<unsigned long long>(s.kind == 'L' ? base : first + 10));
        snprintf(s.database_backup_lsn, sizeof s.database_backup_lsn, "%llu",
                 static_cast<unsigned long long>(s.kind == 'D' ? 0 : base));
        minute += 15;
        snprintf(s.finished_at, sizeof s.finished_at, "2026-%02lld-%02lldT%02lld:%02lld:00.000",
                 static_cast<long long>(1 + minute / (60 * 24 * 28) % 12), static_cast<long long>(1 + minute / (60 * 24) % 28),
                 static_cast<long long>(minute / 60 % 24), static_cast<long long>(minute % 60));
        snprintf(s.fork, sizeof s.fork, "F1");
        snprintf(s.key, sizeof s.key, "set %zu", i);
        char path[64];
        snprintf(path, sizeof path, "/b/%zu.%s", i, s.kind == 'L' ? "trn" : "bak");
        catalog_add(&c, &s, path, 1);
        lsn = last;
    }
    return c;
}

void BM_PlanFromHistory(benchmark::State &state) {
    backup_catalog c = history(static_cast<size_t>(state.range(0)));
    plan_stop stop{};
    stop.kind = plan_stop::LATEST;
    size_t steps = 0;
    for (auto _ : state) {
        restore_plan p;
        if (plan_restore(&c, &stop, &p) < 0) {
            state.SkipWithError(p.why);
            break;
        }
        steps = p.nsteps;
        plan_free(&p);
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    catalog_free(&c);
}
BENCHMARK(BM_PlanFromHistory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same history with its logs out of order: the plan sorts them.
void BM_PlanFromShuffledHistory(benchmark::State &state) {
    backup_catalog c = history(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i + 1 < c.nsets; i += 2) std::swap(c.sets[i], c.sets[i + 1]);
    plan_stop stop{};
    stop.kind = plan_stop::LATEST;
    for (auto _ : state) {
        restore_plan p;
        if (plan_restore(&c, &stop, &p) < 0) {
            state.SkipWithError(p.why);
            break;
        }
        plan_free(&p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    catalog_free(&c);
}
BENCHMARK(BM_PlanFromShuffledHistory)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The simulator's HEADERONLY answer (its token stream) for a file of n sets.
std::vector<uint8_t> headeronly_answer(int n) {
    tsrv::sim s;
    s.backup_ms = 0;
    s.folders.insert("/b");
    auto run = [&](const std::string &sql) {
        std::vector<uint8_t> wire;
        for (tsrv::step &st : s.answer_batch(sql)) {
            if (st.k == tsrv::step::send) wire.insert(wire.end(), st.bytes.begin(), st.bytes.end());
            if (st.k == tsrv::step::send_made) {
                auto b = st.make();
                wire.insert(wire.end(), b.begin(), b.end());
            }
        }
        return wire;
    };
    for (int i = 0; i < n; i++) run(i % 10 == 0 ? "BACKUP DATABASE [Sales] TO DISK = N'/b/h.bak'" : "BACKUP LOG [Sales] TO DISK = N'/b/h.bak'");
    std::vector<uint8_t> wire = run("RESTORE HEADERONLY FROM DISK = N'/b/h.bak'"), payload;
    for (size_t at = 0; at + 8 <= wire.size();) {  // the packets' payloads, joined
        size_t len = static_cast<size_t>(wire[at + 2]) << 8 | wire[at + 3];
        payload.insert(payload.end(), wire.begin() + static_cast<long>(at) + 8, wire.begin() + static_cast<long>(at + len));
        at += len;
    }
    return payload;
}

struct reader {
    backup_catalog c{};
    char why[256] = "";
    int failed = 0;
};

void on_row(void *ctx, const tds_meta *meta, const tds_row *row) {
    auto *r = static_cast<reader *>(ctx);
    if (add_header_rows(&r->c, meta, row, 1, "/b/h.bak", 1, "Sales", r->why, sizeof r->why) < 0) r->failed = 1;
}

void BM_HeaderonlyDecode(benchmark::State &state) {
    const std::vector<uint8_t> answer = headeronly_answer(static_cast<int>(state.range(0)));
    auto *scratch = new tds_row;
    tds_meta meta;
    tds_conn conn{};
    size_t sets = 0;
    for (auto _ : state) {
        reader r;
        token_walk w;
        token_walk_init(&w, &meta, nullptr, 0, scratch);
        w.exact = 1;
        w.on_row = on_row;
        w.row_ctx = &r;
        if (walk_tokens(&w, &conn, answer.data(), answer.data() + answer.size(), 1) < 0 || r.failed) {
            state.SkipWithError(r.failed ? r.why : conn.err);
            catalog_free(&r.c);
            break;
        }
        sets = r.c.nsets;
        catalog_free(&r.c);
    }
    delete scratch;
    state.counters["sets"] = static_cast<double>(sets);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_HeaderonlyDecode)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
