// The library's one ordered shutdown, from its single destructor and from
// the exit handler that library_ready registers, whichever comes first.
// Nothing else of the library tears state down at unload: the order of
// several destructors would be the link order's, and a worker still inside
// TLS must be joined before the objects it uses are freed.
#include "sqlkeep/shutdown.h"

#include <pthread.h>

#include <atomic>

#include "sqlkeep/sessions.h"
#include "sqlkeep/thread_state.h"
#include "tds_client/tds_bounded.h"

// The C++ runtime's registration of an exit handler that belongs to one
// loaded object: __dso_handle names this library, and dlclose runs and
// removes what it registered.
extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);
extern "C" void *__dso_handle;

namespace {

pthread_once_t g_ready_once = PTHREAD_ONCE_INIT;
std::atomic<int> g_stopped{0};

// The part that must run before OpenSSL's own clean-up at exit: no worker
// runs after it, and no TLS object of the library is left.
void stop_sessions_and_tls() {
    // Acquire-release: the one caller that flips the word runs the steps.
    if (g_stopped.exchange(1, std::memory_order_acq_rel) != 0) return;
    free_all_sessions();
    tds_client_release_tls();
}

void stop_at_exit(void *) { stop_sessions_and_tls(); }

void get_ready() {
    tds_client_init();
    // Registered for this library, not with atexit: dlclose runs the handler
    // too (after the destructor, when it finds nothing left) and drops it.
    // atexit gives that only where the C library's static stub is linked in;
    // a host or runtime that supplies atexit itself (the thread sanitizer's
    // does) registers the handler for the whole process, and exit would then
    // call into a library that is no longer mapped.
    __cxa_atexit(stop_at_exit, nullptr, &__dso_handle);
}

// At unload the rest follows: the answers of the host's threads and the
// thread keys. At exit they stay until the process is gone, for exit
// handlers of the host that still read an answer.
__attribute__((destructor)) void shut_down() {
    stop_sessions_and_tls();
    release_all_thread_states();
    tds_client_unload();
}

}  // namespace

void library_ready() { pthread_once(&g_ready_once, get_ready); }
