// A host that forks while its threads talk TLS: the child must find no lock
// of the stream layer held by a thread it does not have. The child closes a
// connection record of its own, which looks the descriptor up in the table
// of attached streams, and exits; a child that does not end in time hung on
// an inherited lock.
#include <gtest/gtest.h>
#include <valgrind/valgrind.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using clock_type = std::chrono::steady_clock;

// Waits up to deadline_ms for the child; false (and the child killed) when
// it did not end.
bool child_ended(pid_t pid, int deadline_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 || clock_type::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Streams attached to descriptors of /dev/null, standing for the other TLS
// connections of a busy host: attached after the talkers' own, they lie
// ahead of them in the table, so every lookup of a talker walks past them
// and holds the lock long enough for a fork to catch it held.
struct idle_streams {
    static uint64_t none(const tds_stream *) { return 0; }
    static constexpr tds_stream_ops OPS = {nullptr, nullptr, none, nullptr};
    std::vector<int> fds;
    explicit idle_streams(int n) {
        for (int i = 0; i < n; i++) {
            tds_conn c{};
            c.sock = open("/dev/null", O_RDONLY | O_CLOEXEC);
            auto *s = static_cast<tds_stream *>(malloc(sizeof(tds_stream)));
            if (c.sock < 0 || s == nullptr) abort();
            *s = tds_stream{c.sock, &OPS, nullptr};
            if (stream_attach(&c, s) != 0) abort();
            fds.push_back(c.sock);
        }
    }
    ~idle_streams() {
        for (int fd : fds) {
            tds_conn c{};
            c.sock = fd;
            tds_close(&c);
        }
    }
};

TEST(ForkWhileTls, ChildrenNeverInheritAHeldStreamLock) {
    // Under memcheck each child's exit runs a leak check of a copy of this
    // process without its threads, whose blocks it then calls lost (exit
    // status 1), and the serialised threads hardly race: the plain and the
    // sanitizer trees run this test.
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "not under valgrind";
    server srv(false);
    srv.encryption = 3;  // the whole session in TLS: every read and write looks its stream up
    srv.on_batch = [](const request &) {
        return answer(cat({colmetadata({col_intn("", 4)}), row({v_intn(1, 4)}), done(DONE_COUNT, CURCMD_SELECT, 1)}));
    };
    ASSERT_TRUE(srv.start());
    std::atomic<bool> stop{false};
    std::atomic<int> logged_in{0};
    std::atomic<long> answers{0}, failed{0};
    std::mutex why_lock;
    std::string why;  // the first failure's text
    auto failure = [&](const tds_conn &c) {
        failed++;
        std::lock_guard<std::mutex> g(why_lock);
        if (why.empty()) why = c.err;
    };
    // Three threads keep one TLS connection each and query on it; a fourth
    // connects and closes again and again.
    std::vector<std::thread> talkers;
    for (int t = 0; t < 4; t++) {
        talkers.emplace_back([&, t] {
            static thread_local tds_row row;
            tds_meta meta;
            tds_conn conn;
            bool open = false;
            for (int i = 0; i < 1000000 && !stop.load(); i++) {
                if (!open) {
                    // No login time-out: an instrumented build may be slow.
                    if (tds_connect_ex(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr, 0, nullptr) <
                        0) {
                        failure(conn);
                        return;
                    }
                    open = true;
                    if (i == 0) logged_in++;
                }
                if (tds_exec(&conn, "SELECT 1", &meta, &row, 1) == 1)
                    answers++;
                else
                    failure(conn);
                if (t == 3) {
                    tds_close(&conn);
                    open = false;
                }
            }
            if (open) tds_close(&conn);
        });
    }
    auto start = clock_type::now();
    while (logged_in.load() < 4 && failed.load() == 0 && clock_type::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(logged_in.load(), 4);
    {
        idle_streams idle(400);
        // A plain connection's reads look for a stream too, through the
        // whole table: one thread doing nothing else keeps the lock busy.
        std::thread looker([&] {
            tds_conn plain{};
            plain.sock = idle.fds.front() + 100000;  // no descriptor: never attached
            for (long i = 0; i < 100000000 && !stop.load(); i++) (void)stream_pending(&plain);
        });
        int forks = 0, hung = 0;
        const auto until = clock_type::now() + std::chrono::seconds(3);
        while (forks < 300 && clock_type::now() < until) {
            pid_t pid = fork();
            if (pid == 0) {
                // What a child does with a connection record of its own.
                tds_conn mine{};
                mine.sock = open("/dev/null", O_RDONLY | O_CLOEXEC);
                tds_close(&mine);
                _exit(0);
            }
            ASSERT_GT(pid, 0);
            forks++;
            // A child that inherited a held lock never ends; one that is
            // merely slow (under valgrind every fork is) ends well within
            // this deadline. One hang is the finding: stop there.
            if (!child_ended(pid, 20000)) {
                hung++;
                break;
            }
        }
        stop = true;
        looker.join();
        for (auto &t : talkers) t.join();
        EXPECT_GT(forks, 0);
        EXPECT_EQ(hung, 0) << "of " << forks << " forks";
    }
    EXPECT_EQ(failed.load(), 0) << why;
    EXPECT_GT(answers.load(), 0);
}

}  // namespace
