// The library across the life of its host process: unloaded with dlclose
// while a backup runs, and inherited by a child of fork. Each case runs the
// risky part in a child process, so a crash or a hang there fails the test
// instead of ending the test binary.
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host_api.h"
#include "host_waits.h"
#include "sqlkeep.h"
#include "tds_server.h"

#if defined(__SANITIZE_ADDRESS__)
// The same under AddressSanitizer, whose quarantine keeps freed blocks as
// they were: it fills them (a read from uninstrumented code is not seen).
extern "C" const char *__asan_default_options() { return "max_free_fill_size=4096:free_fill_byte=165"; }
#endif

namespace {

using namespace tsrv;

constexpr int CHILD_DEADLINE_MS = 30000;

// Freed blocks are overwritten at once, so that a use after a free (also
// one inside an uninstrumented library) reads garbage instead of the values
// still lying there. The C library fills only blocks that do not go to the
// thread's cache of small blocks, so that cache is filled first, for every
// size it keeps: call it right before the step that frees.
void make_frees_visible() {
    mallopt(M_PERTURB, 0xA5);
    constexpr int PER_SIZE = 8;  // above the cache's count per size
    for (size_t size = 8; size <= 1032; size += 16) {
        void *blocks[PER_SIZE];
        for (void *&b : blocks) b = malloc(size);
        for (void *b : blocks) free(b);
    }
}

// How the child ends once its verdict is out: _exit, which runs nothing
// more, or exit, which runs the exit handlers and unloads the libraries as
// a host's normal end does (its status must then be 0 too).
enum class child_end { at_once, exit_normally };

// Runs body in a forked child; its verdict (body's result, 0 for good)
// comes back through a pipe, so that a memory checker's own exit status for
// what the child inherited does not count. "" when the child gave 0 and
// ended as asked; otherwise what happened.
std::string in_child(const std::function<int()> &body, child_end end_by = child_end::at_once) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        unsigned char verdict = static_cast<unsigned char>(body());
        ssize_t n = write(fds[1], &verdict, 1);
        if (end_by == child_end::exit_normally) exit(n == 1 ? 0 : 99);
        _exit(n == 1 ? 0 : 99);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "fork failed";
    }
    int status = 0;
    bool ended = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHILD_DEADLINE_MS);
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(fds[0]);
        return "the child hung";
    }
    unsigned char verdict = 255;
    ssize_t n = read(fds[0], &verdict, 1);
    close(fds[0]);
    if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
    if (n != 1) return "the child ended without a verdict";
    if (verdict != 0) return "the child failed check " + std::to_string(verdict);
    if (end_by == child_end::exit_normally && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        return "the child's exit ended with status " + std::to_string(WEXITSTATUS(status));
    return "";
}

// A backup that never gets an answer: the worker waits in its read.
std::string silent_backup_doc(uint16_t port, const std::string &extra = "") {
    return config_doc(port, ",\"database\":\"Sales\",\"out_path\":\"/b/silent.bak\"" + extra);
}

// The ways a session's connection is carried: in clear, inside TLS after a
// PRELOGIN handshake, and inside TLS from the first byte.
struct carriage {
    const char *name;
    int server_setting;  // the server's encryption setting
    const char *extra;   // the configuration's encryption keys
};

constexpr carriage CARRIAGES[] = {
    {"clear", 0x02, ""},
    {"mandatory", 0x01, ",\"encrypt\":\"mandatory\",\"trust_server_certificate\":true"},
    {"strict", 0x00, ",\"encrypt\":\"strict\",\"trust_server_certificate\":true"},
};

// In the child: a fresh copy of the library with one session waiting in
// its read on srv, which must be still in a running state. 0 and the copy
// in *lib, or the number of the check that failed.
int start_waiting_session(tsrv::server &srv, const carriage &c, sqlkeep_api *lib) {
    srv.encryption = c.server_setting;
    srv.on_batch = [](const request &) { return plan{do_silent()}; };
    const std::string doc = silent_backup_doc(srv.port(), c.extra);
    std::string error;
    *lib = load_fresh_copy(&error);
    if (lib->handle == nullptr) return 10;
    int32_t id = lib->start(doc.c_str());
    if (id < 0) return 11;
    if (!wait_for([&] { return lib->status(id) == SQLKEEP_STATE_RUNNING; }, 10000)) return 12;
    // The first statement has arrived: the worker waits in its read.
    if (!wait_for([&] { return !srv.statements().empty(); }, 10000)) return 13;
    return 0;
}

TEST(Unload, DlcloseCancelsAndJoinsWhatStillRuns) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in the child of a threaded fork";
#endif
    for (const carriage &c : CARRIAGES) {
        SCOPED_TRACE(c.name);
        // The server runs in the child too: forking while its threads allocate
        // could hand the child an allocator lock that nobody will release.
        std::string outcome = in_child([&c] {
            server srv;
            sqlkeep_api lib;
            if (int failed = start_waiting_session(srv, c, &lib)) return failed;
            make_frees_visible();
            if (dlclose(lib.handle) != 0) return 14;
            // A worker left running would wake within its read slice and return
            // into code that is gone.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!srv.wait_closed_by_client(1, 10000)) return 15;  // the unloaded library left its connection open
            return 0;
        });
        EXPECT_EQ(outcome, "");
    }
}

// A server in a process of its own, forked by the child while it has no
// threads yet; it lives until the child has ended (its end of the pipe
// closes) and tells when the first statement has arrived.
struct server_process {
    pid_t pid = -1;
    uint16_t port = 0;
    int news = -1;  // one byte once the first statement has arrived

    bool start(const carriage &c) {
        int up[2], lives[2];
        if (pipe(up) != 0) return false;
        if (pipe(lives) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(lives[1]);
            server srv(false);
            srv.encryption = c.server_setting;
            int out = up[1];
            srv.on_batch = [out](const request &) {
                uint8_t one = 1;
                ssize_t n = write(out, &one, 1);  // a full pipe only loses news already given
                (void)n;
                return plan{do_silent()};
            };
            uint16_t port = srv.start() ? srv.port() : 0;
            if (write(up[1], &port, sizeof port) != sizeof port) _exit(1);
            uint8_t b;
            while (read(lives[0], &b, 1) < 0 && errno == EINTR) {
            }
            srv.stop();
            _exit(0);
        }
        close(up[1]);
        close(lives[0]);  // lives[1] stays open until this process ends
        news = up[0];
        return pid > 0 && read(news, &port, sizeof port) == sizeof port && port != 0;
    }
    bool wait_first_statement(int deadline_ms) const {
        pollfd p{news, POLLIN, 0};
        uint8_t b;
        return poll(&p, 1, deadline_ms) == 1 && read(news, &b, 1) == 1;
    }
};

TEST(Unload, ExitWithSessionsRunningEndsCleanly) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in the child of a threaded fork";
#endif
    for (const carriage &c : CARRIAGES) {
        SCOPED_TRACE(c.name);
        // The host ends with exit() while the session still waits: the exit
        // handlers and the library's unload run with the worker alive. The
        // server is another process, so the exiting one has no threads but
        // the worker.
        std::string outcome = in_child(
            [&c] {
                server_process srv;
                if (!srv.start(c)) return 20;
                std::string error;
                sqlkeep_api lib = load_fresh_copy(&error);
                if (lib.handle == nullptr) return 21;
                int32_t id = lib.start(silent_backup_doc(srv.port, c.extra).c_str());
                if (id < 0) return 22;
                if (!srv.wait_first_statement(10000)) return 23;
                if (lib.status(id) != SQLKEEP_STATE_RUNNING) return 24;
                make_frees_visible();
                return 0;
            },
            child_end::exit_normally);
        EXPECT_EQ(outcome, "");
    }
}

TEST(Fork, TheChildSeesInheritedSlotsAsFailed) {
    server srv;
    srv.on_batch = [](const request &) { return plan{do_silent()}; };
    const std::string doc = silent_backup_doc(srv.port());
    int32_t id = api().start(doc.c_str());
    ASSERT_GE(id, 0) << api().last_error();
    ASSERT_TRUE(wait_for([&] { return api().status(id) == SQLKEEP_STATE_RUNNING; }, 10000));
    std::string outcome = in_child([&] {
        if (api().status(id) != SQLKEEP_STATE_FAILED) return 10;
        if (std::string(api().result(id)) != failure("session belongs to the parent process", "session_of_parent_process")) return 11;
        api().free_session(id);  // no thread to join here
        if (api().status(id) != SQLKEEP_STATE_FREE) return 12;
        return 0;
    });
    EXPECT_EQ(outcome, "");
    // The parent's session is its own still.
    EXPECT_EQ(api().status(id), SQLKEEP_STATE_RUNNING);
    returns_within([id] { api().free_session(id); }, 20000, "free");
    EXPECT_EQ(api().status(id), SQLKEEP_STATE_FREE);
}

}  // namespace
