// Per-thread state of the JSON layer, reached through one pthread key. Each
// state is also linked into a registry, so that unloading the library frees
// the states of threads that are still alive; a thread's own end frees its
// state through the key's destructor.
#include "sqlkeep/thread_state.h"

#include <pthread.h>

#include <cstdlib>

namespace {

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
int g_key_ok;  // written once under g_key_once

pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
thread_state *g_registry;  // guarded by g_registry_lock

void unlink_state(thread_state *t) {
    if (t->prev != nullptr) t->prev->next = t->next;
    else g_registry = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
}

void release_state(thread_state *t) {
    free(t->sync_answer);
    for (char *r : t->result) free(r);
    free(t);
}

// The key's destructor: runs on the ending thread, with its value.
extern "C" void end_of_thread(void *value) {
    auto *t = static_cast<thread_state *>(value);
    pthread_mutex_lock(&g_registry_lock);
    unlink_state(t);
    pthread_mutex_unlock(&g_registry_lock);
    release_state(t);
}

// A fork while another thread holds the registry's lock would leave it held
// in the child for good.
extern "C" void registry_before_fork() { pthread_mutex_lock(&g_registry_lock); }
extern "C" void registry_after_fork() { pthread_mutex_unlock(&g_registry_lock); }

void make_key() {
    g_key_ok = pthread_key_create(&g_key, end_of_thread) == 0;
    pthread_atfork(registry_before_fork, registry_after_fork, registry_after_fork);
}

}  // namespace

// At unload: the key goes first, so that no destructor of this code runs
// after it is unmapped; then every state still registered is freed. A
// pointer a host kept from an answer is invalid once the library is gone.
void release_all_thread_states() {
    if (!g_key_ok) return;
    pthread_key_delete(g_key);
    pthread_mutex_lock(&g_registry_lock);
    while (g_registry != nullptr) {
        thread_state *t = g_registry;
        unlink_state(t);
        release_state(t);
    }
    pthread_mutex_unlock(&g_registry_lock);
}

thread_state *this_thread_state() {
    pthread_once(&g_key_once, make_key);
    if (!g_key_ok) return nullptr;
    auto *t = static_cast<thread_state *>(pthread_getspecific(g_key));
    if (t != nullptr) return t;
    t = static_cast<thread_state *>(calloc(1, sizeof *t));
    if (t == nullptr) return nullptr;
    if (pthread_setspecific(g_key, t) != 0) {
        free(t);
        return nullptr;
    }
    pthread_mutex_lock(&g_registry_lock);
    t->next = g_registry;
    if (g_registry != nullptr) g_registry->prev = t;
    g_registry = t;
    pthread_mutex_unlock(&g_registry_lock);
    return t;
}

char *this_thread_sync_answer() {
    thread_state *t = this_thread_state();
    if (t == nullptr) return nullptr;
    if (t->sync_answer == nullptr) t->sync_answer = static_cast<char *>(calloc(1, SYNC_ANSWER_CAP));
    return t->sync_answer;
}

char *this_thread_result(int32_t id, size_t room) {
    thread_state *t = this_thread_state();
    if (t == nullptr || id < 0 || id >= SESSION_COUNT) return nullptr;
    if (room < RESULT_JSON_CAP) room = RESULT_JSON_CAP;
    if (t->result[id] == nullptr || t->result_cap[id] < room) {
        char *p = static_cast<char *>(calloc(1, room));
        if (p == nullptr) return nullptr;  // the slot keeps its last answer
        free(t->result[id]);
        t->result[id] = p;
        t->result_cap[id] = room;
    }
    return t->result[id];
}
