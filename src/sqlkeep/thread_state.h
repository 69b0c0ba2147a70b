// What the JSON layer keeps per host thread: its last error and the buffers
// its answers live in, so that no thread ever reads another thread's answer.
// Worker threads never use it.
#pragma once

#include "sqlkeep/api.h"
#include "sqlkeep/sessions.h"

// Room of a synchronous answer: a listing of 256 entries with every member
// at its longest stays below it.
constexpr size_t SYNC_ANSWER_CAP = 262144;

struct thread_state {
    char err[ERR_CAP];  // the text sqlkeep_last_error returns
    char *sync_answer;  // SYNC_ANSWER_CAP bytes, allocated by the first synchronous call
    char progress[SESSION_COUNT][PROGRESS_JSON_CAP];  // per slot: the last progress answer
    char *result[SESSION_COUNT];  // per slot: the last result answer, RESULT_JSON_CAP bytes once used
    size_t result_cap[SESSION_COUNT];  // per slot: result's room (more after a large cleanup's answer)
    thread_state *prev, *next;                        // all states, under the registry's lock
};

// The calling thread's state, allocated on its first use and freed when the
// thread ends or the library is unloaded; null when memory ran out.
thread_state *this_thread_state();

// Frees every thread's state and the key (at unload, shutdown.cpp): no
// answer of the library stays valid after it.
void release_all_thread_states();

// The calling thread's synchronous answer buffer (SYNC_ANSWER_CAP bytes);
// null when memory ran out.
char *this_thread_sync_answer();

// The calling thread's result answer buffer for slot id (RESULT_JSON_CAP
// bytes: room for a dry run's statements, so it is allocated only once a
// thread asks for a result of that slot); null when memory ran out.
// room: at least that many bytes (a backup's answer with many cleanup
// members); a larger buffer replaces the last answer of the slot.
char *this_thread_result(int32_t id, size_t room = RESULT_JSON_CAP);
