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

// Runs body in a forked child that ends with _exit(body()). The child's wait
// status, or -1 when it had not ended by the deadline (it is then killed).
int in_child(const std::function<int()> &body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (pid < 0) return -2;
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHILD_DEADLINE_MS);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::string describe(int status) {
    if (status == -1) return "the child hung";
    if (status == -2) return "fork failed";
    if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
    return "the child exited " + std::to_string(WEXITSTATUS(status));
}

// A backup that never gets an answer: the worker waits in its read.
std::string silent_backup_doc(uint16_t port) {
    return config_doc(port, ",\"database\":\"Sales\",\"out_path\":\"/b/silent.bak\"");
}

TEST(Unload, DlcloseCancelsAndJoinsWhatStillRuns) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in the child of a threaded fork";
#endif
    server srv;
    srv.on_batch = [](const request &) { return plan{do_silent()}; };
    const std::string doc = silent_backup_doc(srv.port());
    int status = in_child([&] {
        std::string error;
        sqlkeep_api lib = load_fresh_copy(&error);
        if (lib.handle == nullptr) return 10;
        int32_t id = lib.start(doc.c_str());
        if (id < 0) return 11;
        if (!wait_for([&] { return lib.status(id) == SQLKEEP_STATE_RUNNING; }, 10000)) return 12;
        // Time for the statement to go out, so that the worker waits in its
        // read (the server's records live in the parent, out of reach here).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (dlclose(lib.handle) != 0) return 14;
        // A worker left running would wake within its read slice and return
        // into code that is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 0;
    });
    EXPECT_EQ(status, 0) << describe(status);
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000)) << "the unloaded library left its connection open";
}

TEST(Fork, TheChildSeesInheritedSlotsAsFailed) {
    server srv;
    srv.on_batch = [](const request &) { return plan{do_silent()}; };
    const std::string doc = silent_backup_doc(srv.port());
    int32_t id = api().start(doc.c_str());
    ASSERT_GE(id, 0) << api().last_error();
    ASSERT_TRUE(wait_for([&] { return api().status(id) == SQLKEEP_STATE_RUNNING; }, 10000));
    int status = in_child([&] {
        if (api().status(id) != SQLKEEP_STATE_FAILED) return 10;
        if (std::string(api().result(id)) != failure("session belongs to the parent process", "resource")) return 11;
        api().free_session(id);  // no thread to join here
        if (api().status(id) != SQLKEEP_STATE_FREE) return 12;
        return 0;
    });
    EXPECT_EQ(status, 0) << describe(status);
    // The parent's session is its own still.
    EXPECT_EQ(api().status(id), SQLKEEP_STATE_RUNNING);
    returns_within([id] { api().free_session(id); }, 20000, "free");
    EXPECT_EQ(api().status(id), SQLKEEP_STATE_FREE);
}

}  // namespace
