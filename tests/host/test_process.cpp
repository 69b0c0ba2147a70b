// The library across the life of its host process: unloaded with dlclose
// while a backup runs, and inherited by a child of fork. Each case runs the
// risky part in a child process, so a crash or a hang there fails the test
// instead of ending the test binary.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host_api.h"
#include "host_waits.h"
#include "sqlkeep.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

constexpr int CHILD_DEADLINE_MS = 30000;

// Runs body in a forked child; its verdict (body's result, 0 for good)
// comes back through a pipe, so that a memory checker's own exit status for
// what the child inherited does not count. "" when the child gave 0 and
// ended normally; otherwise what happened.
std::string in_child(const std::function<int()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        unsigned char verdict = static_cast<unsigned char>(body());
        ssize_t n = write(fds[1], &verdict, 1);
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
    return "";
}

// A backup that never gets an answer: the worker waits in its read.
std::string silent_backup_doc(uint16_t port) {
    return config_doc(port, ",\"database\":\"Sales\",\"out_path\":\"/b/silent.bak\"");
}

TEST(Unload, DlcloseCancelsAndJoinsWhatStillRuns) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in the child of a threaded fork";
#endif
    // The server runs in the child too: forking while its threads allocate
    // could hand the child an allocator lock that nobody will release.
    std::string outcome = in_child([] {
        server srv;
        srv.on_batch = [](const request &) { return plan{do_silent()}; };
        const std::string doc = silent_backup_doc(srv.port());
        std::string error;
        sqlkeep_api lib = load_fresh_copy(&error);
        if (lib.handle == nullptr) return 10;
        int32_t id = lib.start(doc.c_str());
        if (id < 0) return 11;
        if (!wait_for([&] { return lib.status(id) == SQLKEEP_STATE_RUNNING; }, 10000)) return 12;
        // Time for the statement to go out, so that the worker waits in its read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (dlclose(lib.handle) != 0) return 14;
        // A worker left running would wake within its read slice and return
        // into code that is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!srv.wait_closed_by_client(1, 10000)) return 15;  // the unloaded library left its connection open
        return 0;
    });
    EXPECT_EQ(outcome, "");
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
