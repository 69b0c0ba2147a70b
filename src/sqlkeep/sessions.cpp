// The table of four backup slots and the six exported session calls. Any
// host thread may call any of them at any time; one worker per started
// session writes into its slot (worker.cpp). Status, progress and result
// never block on I/O; their answers live in the calling thread's buffers.
#include "sqlkeep/sessions.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sqlkeep/api.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/thread_state.h"

backup_session g_sessions[SESSION_COUNT];

namespace {

// The table lock: which slot a start claims, and each slot's thread,
// joinable and freeing. Taken before a slot's own lock, never the other
// way round, and never held while a thread is joined.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_free_done = PTHREAD_COND_INITIALIZER;  // a free cleared its slot
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

constexpr const char *OUT_OF_MEMORY_PROGRESS = "{\"error\":\"out of memory\"}";
constexpr const char *OUT_OF_MEMORY_RESULT = "{\"ok\":false,\"error\":\"out of memory\",\"error_kind\":\"resource\"}";

bool is_final(int32_t st) { return st == STATE_DONE || st == STATE_CANCELLED || st == STATE_FAILED; }

// Every lock of the table is taken before a fork and given back after it in
// both processes, so that the child never inherits one held by a thread it
// does not have.
extern "C" void sessions_before_fork() {
    pthread_mutex_lock(&g_table_lock);
    for (auto &s : g_sessions) pthread_mutex_lock(&s.lock);
}

extern "C" void sessions_after_fork_parent() {
    for (auto &s : g_sessions) pthread_mutex_unlock(&s.lock);
    pthread_mutex_unlock(&g_table_lock);
}

// In the child the workers do not exist: every slot in use belongs to the
// parent. It reads as failed, and its free has no thread to join.
extern "C" void sessions_after_fork_child() {
    for (auto &s : g_sessions) {
        if (s.state.load(std::memory_order_relaxed) != STATE_FREE || s.joinable || s.freeing) {
            copy_cut(s.error, sizeof s.error, "session belongs to the parent process");
            s.error_info = own_failure(KIND_RESOURCE);
            s.joinable = 0;
            s.freeing = 0;
            s.state.store(STATE_FAILED, std::memory_order_relaxed);  // the only thread now
        }
        pthread_mutex_unlock(&s.lock);
    }
    pthread_cond_init(&g_free_done, nullptr);  // a parent thread may have been waiting on it
    pthread_mutex_unlock(&g_table_lock);
}

void install_fork_handlers() {
    pthread_atfork(sessions_before_fork, sessions_after_fork_parent, sessions_after_fork_child);
}

// Raises the cancel flag of a starting or running session.
void request_cancel(backup_session *s) {
    pthread_mutex_lock(&s->lock);
    int32_t st = s->state.load(std::memory_order_acquire);
    // Release: the client loads the flag with acquire before each read slice.
    if (st == STATE_STARTING || st == STATE_RUNNING) s->cancel.store(1, std::memory_order_release);
    pthread_mutex_unlock(&s->lock);
}

}  // namespace

backup_session *get_session(int32_t id) {
    if (id < 0 || id >= SESSION_COUNT) return nullptr;
    return &g_sessions[id];
}

void clear_session(backup_session *s) {
    // Relaxed: under the slot's lock, and no worker runs in the slot; the
    // thread creation or join that follows or precedes orders these stores
    // for the worker.
    s->state.store(STATE_FREE, std::memory_order_relaxed);
    s->cancel.store(0, std::memory_order_relaxed);
    memset(&s->cfg, 0, sizeof s->cfg);
    s->percent.store(0, std::memory_order_relaxed);
    memset(s->message, 0, sizeof s->message);
    s->pages.store(0, std::memory_order_relaxed);
    s->start_ms.store(0, std::memory_order_relaxed);
    s->elapsed_ms.store(0, std::memory_order_relaxed);
    s->verified.store(0, std::memory_order_relaxed);
    memset(s->error, 0, sizeof s->error);
    s->error_info = own_failure(nullptr);
    s->backup_set = 0;
    s->saw_backup = 0;
    s->saw_verify = 0;
    s->compressed = 0;
    memset(s->edition, 0, sizeof s->edition);
    memset(s->statements, 0, sizeof s->statements);
}

// Claims the first free slot (state 0, or a final state whose thread was
// joined or never started, and no free under way) and starts the worker in
// it. The slot id, or -1 with the last error "invalid config json",
// "invalid port", "host, user or password too long", a backup option's
// refusal ("invalid KEY" and the rules between options, config.h), "user,
// database and out_path required", "database or out_path too long" or
// "thread create failed"; -2 with "no free sessions".
SQLKEEP_API int32_t sqlkeep_start(const char *config_json) {
    backup_config cfg;
    const char *failure = nullptr;
    if (config_json == nullptr || parse_config(config_json, &cfg) < 0) {
        failure = "invalid config json";
    } else if (config_refusal(&cfg) != nullptr) {
        failure = config_refusal(&cfg);
    } else if (cfg.refused[0] != '\0') {
        failure = cfg.refused;  // a backup of another kind than asked is worse than none
    } else if (cfg.user[0] == '\0' || cfg.database[0] == '\0' || cfg.out_path[0] == '\0') {
        failure = "user, database and out_path required";
    } else if (cfg.cut & (CUT_DATABASE | CUT_OUT_PATH)) {
        failure = "database or out_path too long";  // a cut name could name another database
    }
    if (failure != nullptr) {
        set_g_err(failure);                // before the wipe: it may point into cfg
        explicit_bzero(&cfg, sizeof cfg);  // the password
        return -1;
    }
    pthread_once(&g_fork_once, install_fork_handlers);
    pthread_mutex_lock(&g_table_lock);
    int32_t id = -1;
    for (int32_t i = 0; i < SESSION_COUNT && id < 0; i++) {
        const backup_session &c = g_sessions[i];
        // Acquire: a final state comes with the worker's last writes.
        int32_t st = c.state.load(std::memory_order_acquire);
        if (!c.freeing && !c.joinable && (st == STATE_FREE || is_final(st))) id = i;
    }
    if (id < 0) {
        pthread_mutex_unlock(&g_table_lock);
        explicit_bzero(&cfg, sizeof cfg);
        set_g_err("no free sessions");
        return -2;
    }
    backup_session *s = &g_sessions[id];
    pthread_mutex_lock(&s->lock);
    clear_session(s);
    s->cfg = cfg;
    s->state.store(STATE_STARTING, std::memory_order_relaxed);  // pthread_create publishes it
    pthread_mutex_unlock(&s->lock);
    explicit_bzero(&cfg, sizeof cfg);  // the password
    // Created under the table lock: a free of this id waits until the
    // handle it would join exists.
    int created = pthread_create(&s->thread, nullptr, backup_worker, s) == 0;
    s->joinable = created;
    if (!created) {
        pthread_mutex_lock(&s->lock);
        explicit_bzero(s->cfg.password, sizeof s->cfg.password);
        s->state.store(STATE_FAILED, std::memory_order_release);
        pthread_mutex_unlock(&s->lock);
    }
    pthread_mutex_unlock(&g_table_lock);
    if (!created) {
        set_g_err("thread create failed");
        return -1;
    }
    return id;
}

SQLKEEP_API int32_t sqlkeep_status(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return -1;
    return s->state.load(std::memory_order_acquire);  // pairs with the worker's release
}

// {"state":S,"percent":P,"message":"...","elapsed_ms":E}; while the session
// starts or runs, E is the time since the worker began, taken now. The
// answer lives in the calling thread's buffer for this slot.
SQLKEEP_API const char *sqlkeep_progress(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return "{\"error\":\"bad session\"}";
    thread_state *t = this_thread_state();
    if (t == nullptr) return OUT_OF_MEMORY_PROGRESS;
    char msg[512];
    pthread_mutex_lock(&s->lock);
    // Acquire: a final state brings the final percent and elapsed time with it.
    int32_t st = s->state.load(std::memory_order_acquire);
    int32_t percent = s->percent.load(std::memory_order_relaxed);
    int64_t elapsed;
    if (st == STATE_STARTING || st == STATE_RUNNING) {
        // Relaxed: start_ms is a single word written once by the worker; 0
        // until the worker has taken its start time.
        int64_t start = s->start_ms.load(std::memory_order_relaxed);
        elapsed = start > 0 ? now_ms() - start : 0;
    } else {
        elapsed = s->elapsed_ms.load(std::memory_order_relaxed);
    }
    json_escape(s->message, msg, sizeof msg);
    pthread_mutex_unlock(&s->lock);
    char *out = t->progress[id];
    snprintf(out, PROGRESS_JSON_CAP, "{\"state\":%d,\"percent\":%d,\"message\":\"%s\",\"elapsed_ms\":%" PRId64 "}",
             st, percent, msg, elapsed);
    return out;
}

namespace {

constexpr const char *TYPE_WORDS[] = {"full", "differential", "log"};

// Appends the escaped text to the answer out (RESULT_JSON_CAP bytes) at
// *len, bounded by its room.
void append_escaped(char *out, size_t *len, const char *text) {
    json_escape(text, out + *len, RESULT_JSON_CAP - *len);
    *len += strlen(out + *len);
}

void append_text(char *out, size_t *len, const char *text) {
    int n = snprintf(out + *len, RESULT_JSON_CAP - *len, "%s", text);
    if (n > 0) *len += strlen(out + *len);
}

// The answer of a finished backup: the members every backup has, then the
// backup's kind, compression and the server's edition, and for a dry run
// the statements it would have sent; into out (RESULT_JSON_CAP bytes). The
// caller holds the slot's lock.
void format_done(const backup_session *s, char *out) {
    char path[OUT_PATH_JSON_CAP];
    json_escape(s->cfg.out_path, path, sizeof path);
    int type = s->cfg.backup_type >= 0 && s->cfg.backup_type <= BACKUP_LOG ? s->cfg.backup_type : 0;
    int n = snprintf(out, RESULT_JSON_CAP,
                     "{\"ok\":true,\"out_path\":\"%s\",\"verified\":%s,\"pages\":%" PRId64
                     ",\"elapsed_ms\":%" PRId64 ",\"backup_type\":\"%s\",\"compressed\":%s,\"edition\":\"",
                     path, s->verified.load(std::memory_order_relaxed) ? "true" : "false",
                     s->pages.load(std::memory_order_relaxed), s->elapsed_ms.load(std::memory_order_relaxed),
                     TYPE_WORDS[type], s->compressed ? "true" : "false");
    size_t len = n > 0 ? strlen(out) : 0;
    append_escaped(out, &len, s->edition);
    append_text(out, &len, "\"");
    if (s->cfg.dry_run) {
        append_text(out, &len, ",\"dry_run\":true,\"statements\":[\"");
        append_escaped(out, &len, s->statements[0]);
        if (s->statements[1][0] != '\0') {
            append_text(out, &len, "\",\"");
            append_escaped(out, &len, s->statements[1]);
        }
        append_text(out, &len, "\"]");
    }
    append_text(out, &len, "}");
}

}  // namespace

// The outcome once the state is final; "not finished" before. The answer
// lives in the calling thread's buffer for this slot.
SQLKEEP_API const char *sqlkeep_result(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return "{\"ok\":false,\"error\":\"bad session\"}";
    char *out = this_thread_result(id);
    if (out == nullptr) return OUT_OF_MEMORY_RESULT;
    pthread_mutex_lock(&s->lock);
    // Acquire: pairs with the worker's release store of the final state, so
    // pages, verified, elapsed_ms and error are those of the end.
    int32_t st = s->state.load(std::memory_order_acquire);
    if (st == STATE_DONE) {
        format_done(s, out);
    } else if (st == STATE_FAILED) {
        format_failure(out, RESULT_JSON_CAP, s->error, s->error_info);
    } else if (st == STATE_CANCELLED) {
        format_failure(out, RESULT_JSON_CAP, "cancelled", own_failure(KIND_CANCELLED));
    } else {
        format_failure(out, RESULT_JSON_CAP, "not finished");
    }
    pthread_mutex_unlock(&s->lock);
    return out;
}

SQLKEEP_API void sqlkeep_cancel(int32_t id) {
    backup_session *s = get_session(id);
    if (s != nullptr) request_cancel(s);
}

// Cancels a starting or running session, joins its thread and clears the
// slot. A second free of the same slot waits for the first; a start never
// claims a slot while it is being freed.
SQLKEEP_API void sqlkeep_free(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return;
    pthread_mutex_lock(&g_table_lock);
    while (s->freeing) pthread_cond_wait(&g_free_done, &g_table_lock);
    int joinable = s->joinable;
    pthread_t thread = s->thread;
    s->freeing = 1;
    pthread_mutex_unlock(&g_table_lock);

    request_cancel(s);
    if (joinable) pthread_join(thread, nullptr);

    pthread_mutex_lock(&g_table_lock);
    pthread_mutex_lock(&s->lock);
    clear_session(s);
    pthread_mutex_unlock(&s->lock);
    memset(&s->thread, 0, sizeof s->thread);
    s->joinable = 0;
    s->freeing = 0;
    pthread_cond_broadcast(&g_free_done);
    pthread_mutex_unlock(&g_table_lock);
}

namespace {

// On unload (and at the exit of a process that linked the library) every
// session still in the table is cancelled and its thread joined, so that no
// worker runs code that is about to be unmapped. The wait is as long as the
// cancel path needs: a read notices the flag within its slice.
__attribute__((destructor)) void free_all_sessions() {
    for (int32_t id = 0; id < SESSION_COUNT; id++) sqlkeep_free(id);
}

}  // namespace
