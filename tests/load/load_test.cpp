// Load test of the backup sessions through the loaded library, as a host
// uses them: one thread starts up to four sessions at a time and frees each
// once it has ended; every session is polled by a host thread of its own,
// which cancels half of them at a seeded random moment. Against the
// simulated server on 127.0.0.1. Afterwards no descriptor and no thread may
// be left and the heap may not have grown past a small bound; every answer
// must be valid JSON and no poller may be stuck. Prints the figures.
//
// LOAD_CYCLES (default 1000) sessions in all; LOAD_SEED (default 7).
#include <malloc.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_api.h"
#include "json_check.h"
#include "sim.h"
#include "sqlkeep.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t ROUND_CYCLES = 50;       // sessions per server; the server's records go with it
constexpr int POLLER_DEADLINE_MS = 60000;  // a poller still running after this is stuck
constexpr int64_t HEAP_GROWTH_BOUND = 1 << 20;
// Room for the thread stacks that the C library keeps cached for later
// threads (up to 40 MiB); a worker that is never joined keeps 8 MiB.
constexpr int64_t VIRTUAL_GROWTH_BOUND = int64_t{48} << 20;
const char *const FULL_PAGES = "147456";  // the simulated Sales database

const sqlkeep_api &A() { return api(); }

long env_number(const char *name, long def) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') return def;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return *end == '\0' && n > 0 ? n : def;
}

size_t entries(const char *dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}
size_t open_descriptors() { return entries("/proc/self/fd"); }
size_t threads() { return entries("/proc/self/task"); }

// The count once it equals want, or the last count after about five
// seconds: threads that were joined may take a moment to leave the list.
size_t settle(size_t (*count)(), size_t want) {
    size_t n = count();
    for (int i = 0; i < 500 && n != want; i++) {
        std::this_thread::sleep_for(milliseconds(10));
        n = count();
    }
    return n;
}

int64_t heap_in_use() { return static_cast<int64_t>(mallinfo2().uordblks); }

// Virtual and resident size of the process: a worker thread that is never
// joined keeps its stack mapped, which the heap figures do not show.
struct process_size {
    int64_t virt = 0, resident = 0;
};
process_size sizes() {
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = resident = 0;
        fclose(f);
    }
    const int64_t page = sysconf(_SC_PAGESIZE);
    return {pages * page, resident * page};
}

// What went wrong anywhere in the run; the first few texts are kept.
struct findings {
    std::mutex m;
    std::vector<std::string> texts;
    std::atomic<long> count{0};
    void add(const std::string &what) {
        count++;
        std::lock_guard<std::mutex> g(m);
        if (texts.size() < 10) texts.push_back(what);
    }
};

// One session as its poller sees it.
struct job {
    int32_t id = -1;
    size_t cycle = 0;
    bool cancel = false;
    int cancel_after_ms = 0;
    steady_clock::time_point started;
    std::atomic<bool> finished{false};
    int32_t final_state = -1;
    std::string result;
    long answers = 0;  // status, progress and result answers read
};

void check_json(findings *f, const job *j, const char *what, const std::string &text) {
    std::string problem = json_problem(text);
    if (!problem.empty())
        f->add("cycle " + std::to_string(j->cycle) + " " + what + ": " + problem + ": " + text);
}

// The poller: reads status, progress and result until the state is final,
// cancelling once when its moment has come.
void poll_session(job *j, findings *f) {
    const auto deadline = j->started + milliseconds(POLLER_DEADLINE_MS);
    bool cancelled = false;
    while (steady_clock::now() < deadline) {
        int32_t st = A().status(j->id);
        check_json(f, j, "progress", A().progress(j->id));
        j->answers += 2;
        if (j->cancel && !cancelled &&
            steady_clock::now() >= j->started + milliseconds(j->cancel_after_ms)) {
            A().cancel(j->id);
            cancelled = true;
        }
        if (st == SQLKEEP_STATE_DONE || st == SQLKEEP_STATE_FAILED) {
            j->result = A().result(j->id);
            j->answers++;
            check_json(f, j, "result", j->result);
            j->final_state = st;
            break;
        }
        if (st != SQLKEEP_STATE_STARTING && st != SQLKEEP_STATE_RUNNING) {
            f->add("cycle " + std::to_string(j->cycle) + ": state " + std::to_string(st) + " while running");
            break;
        }
        check_json(f, j, "result", A().result(j->id));
        j->answers++;
        std::this_thread::sleep_for(milliseconds(1));
    }
    j->finished.store(true);
}

struct tally {
    size_t cycles = 0, completed = 0, cancelled = 0, finished_before_cancel = 0;
    long answers = 0;
};

// Judges the outcome of a session that its poller saw end.
void judge(const job &j, findings *f, tally *t) {
    t->answers += j.answers;
    auto m = json_members(j.result);
    const std::string at = "cycle " + std::to_string(j.cycle) + ": ";
    if (j.final_state == SQLKEEP_STATE_DONE) {
        if (m["ok"] != "true" || m["pages"] != FULL_PAGES) f->add(at + "done with " + j.result);
        if (j.cancel) t->finished_before_cancel++;
        else t->completed++;
    } else if (j.final_state == SQLKEEP_STATE_FAILED && j.cancel && m["error"] == "cancelled") {
        t->cancelled++;
    } else {
        f->add(at + (j.cancel ? "cancelled" : "completing") + " session ended in state " +
               std::to_string(j.final_state) + " with " + j.result);
    }
}

// Runs n sessions against a fresh server: up to four at a time, started and
// freed on this thread, each polled by its own thread.
void run_round(size_t first_cycle, size_t n, std::mt19937 *rng, findings *f, tally *t) {
    server srv(false);
    sim db;
    db.backup_ms = 20;
    db.folders.insert("/load");
    db.install(srv);
    if (!srv.start()) {
        f->add("the test server did not start");
        return;
    }
    std::unique_ptr<job> jobs[SQLKEEP_MAX_SESSIONS];
    std::thread pollers[SQLKEEP_MAX_SESSIONS];
    size_t started = 0, ended = 0;
    while (ended < n) {
        // Fill the free slots.
        int active = 0;
        for (auto &j : jobs) active += j != nullptr;
        while (active < SQLKEEP_MAX_SESSIONS && started < n) {
            size_t cycle = first_cycle + started;
            auto j = std::make_unique<job>();
            j->cycle = cycle;
            j->cancel = cycle % 2 == 1;
            j->cancel_after_ms = static_cast<int>((*rng)() % 30);
            bool verify = cycle % 4 < 2;
            std::string doc = config_doc(srv.port(), ",\"database\":\"Sales\",\"out_path\":\"/load/s" +
                                                         std::to_string(cycle % 8) + ".bak\",\"verify\":" +
                                                         (verify ? "true" : "false"));
            j->started = steady_clock::now();
            int32_t id = A().start(doc.c_str());
            if (id < 0 || id >= SQLKEEP_MAX_SESSIONS || jobs[id] != nullptr) {
                f->add("cycle " + std::to_string(cycle) + ": start gave " + std::to_string(id) + " (" +
                       A().last_error() + ")");
                break;
            }
            j->id = id;
            pollers[id] = std::thread(poll_session, j.get(), f);
            jobs[id] = std::move(j);
            started++;
            active++;
        }
        if (active == 0) break;  // a start failed with nothing running
        // Free the sessions whose pollers are done; a poller past its deadline is stuck.
        bool freed = false;
        for (int32_t id = 0; id < SQLKEEP_MAX_SESSIONS; id++) {
            job *j = jobs[id].get();
            if (j == nullptr) continue;
            if (!j->finished.load()) {
                if (steady_clock::now() > j->started + milliseconds(POLLER_DEADLINE_MS + 5000)) {
                    fprintf(stderr, "load: the poller of cycle %zu (session %d) is stuck\n", j->cycle, id);
                    fflush(stderr);
                    std::_Exit(1);  // it cannot be joined; never hang the run
                }
                continue;
            }
            pollers[id].join();
            if (j->final_state < 0) f->add("cycle " + std::to_string(j->cycle) + ": no final state in time");
            else judge(*j, f, t);
            A().free_session(id);
            if (A().status(id) != SQLKEEP_STATE_FREE) f->add("slot " + std::to_string(id) + " not free after free");
            jobs[id].reset();
            ended++;
            t->cycles++;
            freed = true;
        }
        if (!freed) std::this_thread::sleep_for(milliseconds(1));
    }
    for (int32_t id = 0; id < SQLKEEP_MAX_SESSIONS; id++) {
        if (jobs[id] == nullptr) continue;
        pollers[id].join();  // only after a failed start: the others end by their deadline
        A().free_session(id);
    }
}

TEST(Load, FourSessionsAtATimeStartedPolledCancelledAndFreed) {
    // One malloc arena: further arenas, each a 64 MiB reservation, would
    // appear under contention at any time and hide or fake a growth of the
    // mapped size.
    mallopt(M_ARENA_MAX, 1);
    const size_t cycles = static_cast<size_t>(env_number("LOAD_CYCLES", 1000));
    std::mt19937 rng(static_cast<uint32_t>(env_number("LOAD_SEED", 7)));
    findings f;
    tally t;

    // Warm-up: the library's buffers, the allocator's arenas and the
    // thread stacks reach their steady size.
    const size_t warm = cycles < 2 * ROUND_CYCLES ? cycles / 2 : ROUND_CYCLES;
    if (warm > 0) run_round(0, warm, &rng, &f, &t);
    const size_t fds_before = open_descriptors(), threads_before = threads();
    const int64_t heap_before = heap_in_use();
    const process_size size_before = sizes();

    const auto t0 = steady_clock::now();
    for (size_t done = warm; done < cycles && f.count.load() == 0;) {
        size_t n = std::min(ROUND_CYCLES, cycles - done);
        run_round(done, n, &rng, &f, &t);
        done += n;
    }
    const double secs = std::chrono::duration<double>(steady_clock::now() - t0).count();
    const size_t fds_after = settle(open_descriptors, fds_before);
    const size_t threads_after = settle(threads, threads_before);
    const int64_t heap_after = heap_in_use();
    const process_size size_after = sizes();

    printf("load: %zu cycles (%zu after the warm-up of %zu) in %.2f s: %.1f sessions/s\n", t.cycles,
           t.cycles - warm, warm, secs, static_cast<double>(t.cycles - warm) / (secs > 0 ? secs : 1));
    printf("load: completed %zu, cancelled %zu, finished before the cancel %zu; %ld answers checked\n",
           t.completed, t.cancelled, t.finished_before_cancel, t.answers);
    printf("load: descriptors %zu before, %zu after; threads %zu before, %zu after\n", fds_before, fds_after,
           threads_before, threads_after);
    printf("load: heap in use %lld before, %lld after (%+lld bytes)\n", static_cast<long long>(heap_before),
           static_cast<long long>(heap_after), static_cast<long long>(heap_after - heap_before));
    printf("load: virtual %lld KiB before, %lld KiB after; resident %lld KiB before, %lld KiB after\n",
           static_cast<long long>(size_before.virt / 1024), static_cast<long long>(size_after.virt / 1024),
           static_cast<long long>(size_before.resident / 1024), static_cast<long long>(size_after.resident / 1024));
    fflush(stdout);

    for (const std::string &s : f.texts) ADD_FAILURE() << s;
    EXPECT_EQ(f.count.load(), 0);
    EXPECT_EQ(t.cycles, cycles);
    EXPECT_EQ(t.completed + t.cancelled + t.finished_before_cancel, cycles);
    EXPECT_GT(t.completed, 0u);
    EXPECT_GT(t.cancelled, 0u) << "no cancel took effect";
    EXPECT_EQ(fds_after, fds_before) << "descriptors were left open";
    EXPECT_EQ(threads_after, threads_before) << "threads were left running";
    // Under valgrind the allocator is replaced and mallinfo2 reports nothing;
    // valgrind's own leak check covers that run.
    EXPECT_LT(size_after.virt - size_before.virt, VIRTUAL_GROWTH_BOUND) << "mappings grew (thread stacks?)";
    if (heap_before > 0) {
        EXPECT_LT(heap_after - heap_before, HEAP_GROWTH_BOUND) << "the heap grew";
    }
    for (int32_t id = 0; id < SQLKEEP_MAX_SESSIONS; id++) EXPECT_EQ(A().status(id), SQLKEEP_STATE_FREE);
}

}  // namespace
