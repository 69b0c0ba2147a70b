// The table of four backup slots and the six exported session calls. Any
// host thread may call any of them at any time; one worker per started
// session writes into its slot (worker.cpp). Status, progress and result
// never block on I/O; their answers live in the calling thread's buffers.
#include "sqlkeep/sessions.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlkeep/api.h"
#include "sqlkeep/codes.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/shutdown.h"
#include "tds_client/tds_bounded.h"
#include "sqlkeep/thread_state.h"
#include "sqlkeep/tracing.h"

backup_session g_sessions[SESSION_COUNT];

namespace {

// The table lock: which slot a start claims, and each slot's thread,
// joinable and freeing. Taken before a slot's own lock, never the other
// way round, and never held while a thread is joined.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_free_done = PTHREAD_COND_INITIALIZER;  // a free cleared its slot
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

constexpr const char *OUT_OF_MEMORY_PROGRESS =
    "{\"ok\":false,\"error\":\"out of memory\",\"error_code\":\"out_of_memory\",\"error_kind\":\"resource\"}";
constexpr const char *OUT_OF_MEMORY_RESULT =
    "{\"ok\":false,\"error\":\"out of memory\",\"error_code\":\"out_of_memory\",\"error_kind\":\"resource\"}";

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
            s.error_info = own_failure(SK_E_FORKED);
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

// Raises the cancel flag of a starting or running session to value: 1
// cancels and waits for the server's acknowledgement, 2 closes at once.
void request_cancel(backup_session *s, int32_t value) {
    pthread_mutex_lock(&s->lock);
    int32_t st = s->state.load(std::memory_order_acquire);
    // Release: the client loads the flag with acquire before each read slice.
    if (st == STATE_STARTING || st == STATE_RUNNING) {
        if (value == 2) s->hard_cancel.store(1, std::memory_order_release);
        s->cancel.store(value, std::memory_order_release);
        wake_signal(s);  // after the flag: the worker wakes and finds it raised
    }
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
    s->encryption.store(0, std::memory_order_relaxed);
    s->auth_scheme.store(0, std::memory_order_relaxed);
    memset(s->error, 0, sizeof s->error);
    s->error_info = own_failure(TDS_OK);
    memset(s->routed_to, 0, sizeof s->routed_to);
    s->backup_set = 0;
    s->positions_differ = 0;
    s->saw_backup = 0;
    s->saw_verify = 0;
    s->phase.store(PHASE_LOGIN, std::memory_order_relaxed);
    s->verify_percent.store(0, std::memory_order_relaxed);
    s->phase_start_ms.store(0, std::memory_order_relaxed);
    memset(&s->hist, 0, sizeof s->hist);
    memset(s->history_reason, 0, sizeof s->history_reason);
    s->backup_ms = 0;
    s->skipped = 0;
    s->compressed = 0;
    memset(s->edition, 0, sizeof s->edition);
    memset(s->statements, 0, sizeof s->statements);
    memset(&s->rcfg, 0, sizeof s->rcfg);
    s->rs.step.store(0, std::memory_order_relaxed);
    s->rs.steps.store(0, std::memory_order_relaxed);
    free(s->rs.answer);
    s->rs.answer = nullptr;
    s->hard_cancel.store(0, std::memory_order_relaxed);
    memset(s->trace_error, 0, sizeof s->trace_error);
    s->cleanup[0] = '\0';
    free(s->cleanup_heap);
    s->cleanup_heap = nullptr;
    s->s3_objects[0] = '\0';
}

namespace {

// Appends a formatted piece to out at *len, bounded by cap.
void put(char *out, size_t cap, size_t *len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void put(char *out, size_t cap, size_t *len, const char *fmt, ...) {
    if (*len >= cap - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + *len, cap - *len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    *len += static_cast<size_t>(n) < cap - *len ? static_cast<size_t>(n) : cap - 1 - *len;
}

// ,"key":"text" or ,"key":null for an empty text. The texts are checked
// digits and times, so they need no escaping.
void put_text_or_null(char *out, size_t cap, size_t *len, const char *key, const char *text) {
    if (text[0] == '\0')
        put(out, cap, len, ",\"%s\":null", key);
    else
        put(out, cap, len, ",\"%s\":\"%s\"", key, text);
}

// The members a successful (or skipped) backup adds to its result after
// those of its kind: what a host needs to place the set in a restore chain.
void put_catalogue(const backup_session *s, char *out, size_t cap, size_t *len) {
    const backup_history &h = s->hist;
    char esc[OUT_PATH_JSON_CAP];
    json_escape(s->cfg.database, esc, sizeof esc);
    put(out, cap, len, ",\"database\":\"%s\"", esc);
    int32_t position = h.found ? h.position : s->backup_set;
    if (s->skipped || position <= 0)
        put(out, cap, len, ",\"position\":null");
    else
        put(out, cap, len, ",\"position\":%d", position);
    if (h.found)
        put(out, cap, len, ",\"backup_set_id\":%" PRId64, h.backup_set_id);
    else
        put(out, cap, len, ",\"backup_set_id\":null");
    put_text_or_null(out, cap, len, "first_lsn", h.first_lsn);
    put_text_or_null(out, cap, len, "last_lsn", h.last_lsn);
    put_text_or_null(out, cap, len, "checkpoint_lsn", h.checkpoint_lsn);
    put_text_or_null(out, cap, len, "database_backup_lsn", h.database_backup_lsn);
    // Sizes as numbers: bytes stay exact in a double up to 8 PiB.
    put(out, cap, len, ",\"backup_size\":%s", h.backup_size[0] ? h.backup_size : "null");
    put(out, cap, len, ",\"compressed_backup_size\":%s",
        h.compressed_backup_size[0] ? h.compressed_backup_size : "null");
    put_text_or_null(out, cap, len, "started_at", h.started_at);
    put_text_or_null(out, cap, len, "finished_at", h.finished_at);
    if (h.found) {
        put(out, cap, len, ",\"has_checksums\":%s,\"is_copy_only\":%s", h.has_checksums ? "true" : "false",
            h.is_copy_only ? "true" : "false");
    } else {
        put(out, cap, len, ",\"has_checksums\":null,\"is_copy_only\":null");
    }
    // The backup statement's rate as the server counts it: its pages of
    // 8 KiB over the time the statement took.
    double mb_s = 0.0;
    if (s->backup_ms > 0)
        mb_s = static_cast<double>(s->pages.load(std::memory_order_relaxed)) * 8192.0 / 1048576.0 /
               (static_cast<double>(s->backup_ms) / 1000.0);
    put(out, cap, len, ",\"mb_per_second\":%.3f", mb_s);
    put(out, cap, len, ",\"out_paths\":[");
    const char *p = s->cfg.paths;
    for (int32_t i = 0; i < s->cfg.stripe_count && p < s->cfg.paths + sizeof s->cfg.paths; i++) {
        json_escape(p, esc, sizeof esc);
        put(out, cap, len, "%s\"%s\"", i > 0 ? "," : "", esc);
        p += strlen(p) + 1;
    }
    put(out, cap, len, "]");
    put(out, cap, len, ",\"history\":%s", h.found ? "true" : "false");
    if (!h.found && s->history_reason[0] != '\0') {
        // The reason may carry the server's text: escaped.
        json_escape(s->history_reason, esc, sizeof esc);
        put(out, cap, len, ",\"history_reason\":\"%s\"", esc);
    }
    if (s->skipped) put(out, cap, len, ",\"skipped\":\"not the preferred backup replica\"");
    put(out, cap, len, "%s", s->cleanup_heap != nullptr ? s->cleanup_heap : s->cleanup);
    put(out, cap, len, "%s", s->s3_objects);
}

}  // namespace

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
    // The restore keys: about 60 KiB, more than a host thread's stack should give.
    auto *rc = static_cast<restore_config *>(malloc(sizeof(restore_config)));
    if (config_json == nullptr || parse_config(config_json, &cfg) < 0) {
        failure = "invalid config json";
    } else if (config_refusal(&cfg) != nullptr) {
        failure = config_refusal(&cfg);
    } else if (cfg.refused[0] != '\0') {
        failure = cfg.refused;  // a backup of another kind than asked is worse than none
    } else if (rc == nullptr) {
        failure = "out of memory";
    } else if (parse_restore_config(config_json, rc) < 0) {
        failure = "invalid config json";
    } else if (strcmp(rc->refused, "invalid operation") == 0) {
        failure = rc->refused;
    } else if (rc->operation != OP_BACKUP) {
        failure = restore_refusal(&cfg, rc);  // null: a restore or drill to start
    } else if ((config_needs_user(&cfg) && cfg.user[0] == '\0') || cfg.database[0] == '\0' ||
               (cfg.out_path[0] == '\0' && !cfg.s3.given)) {
        // An s3 target names its objects itself.
        failure = "user, database and out_path required";
    } else if (cfg.cut & (CUT_DATABASE | CUT_OUT_PATH)) {
        failure = "database or out_path too long";  // a cut name could name another database
    }
    if (failure != nullptr) {
        set_g_err(failure);                // before the wipe: it may point into cfg or rc
        explicit_bzero(&cfg, sizeof cfg);  // the password
        free(rc);
        return -1;
    }
    library_ready();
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
        free(rc);
        set_g_err("no free sessions");
        return -2;
    }
    backup_session *s = &g_sessions[id];
    pthread_mutex_lock(&s->lock);
    clear_session(s);
    s->cfg = cfg;
    s->rcfg = *rc;
    free(rc);
    s->state.store(STATE_STARTING, std::memory_order_relaxed);  // pthread_create publishes it
    wake_open(s);
    pthread_mutex_unlock(&s->lock);
    explicit_bzero(&cfg, sizeof cfg);  // the password
    // Created under the table lock: a free of this id waits until the
    // handle it would join exists.
    int created = start_worker(&s->thread, s) == 0;
    s->joinable = created;
    if (!created) {
        pthread_mutex_lock(&s->lock);
        wake_close(s);
        wipe_secrets(&s->cfg);
        copy_cut(s->error, sizeof s->error, "thread create failed");
        s->error_info = own_failure(SK_E_THREAD_CREATE);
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

// {"state":S,"percent":P,"message":"...","elapsed_ms":E,"phase":"...",
// "verify_percent":V,"eta_ms":T,"pages":N,"ok":true} ("ok" says the id
// was valid, whatever the session's state); while the session starts or
// runs, E is the time since the worker began, taken now. P is the backup's
// and V the verification's percent; T is the time left in the backup or
// verification phase, -1 while it cannot be estimated, 0 once done. The
// answer lives in the calling thread's buffer for this slot.
SQLKEEP_API const char *sqlkeep_progress(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return "{\"ok\":false,\"error\":\"bad session\"}";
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
    // Relaxed: single words. A poll between the phase store and the
    // percent stores of the worker may pair a new phase with a percent of
    // the one before; the eta is an estimate either way.
    int32_t phase = s->phase.load(std::memory_order_relaxed);
    int32_t verify_percent = s->verify_percent.load(std::memory_order_relaxed);
    int64_t pages = s->pages.load(std::memory_order_relaxed);
    const int32_t operation = s->rcfg.operation;  // written before the thread, never after
    int32_t step = s->rs.step.load(std::memory_order_relaxed);
    int32_t steps = s->rs.steps.load(std::memory_order_relaxed);
    int64_t eta = -1;
    if (st == STATE_DONE) {
        eta = 0;
    } else if (st == STATE_RUNNING) {
        int64_t since = s->phase_start_ms.load(std::memory_order_relaxed);
        eta = eta_ms(phase, phase == PHASE_VERIFY ? verify_percent : percent,
                     since > 0 ? now_ms() - since : -1);
    }
    pthread_mutex_unlock(&s->lock);  // everything above is of one moment of the slot
    char *out = t->progress[id];
    snprintf(out, PROGRESS_JSON_CAP,
             "{\"state\":%d,\"percent\":%d,\"message\":\"%s\",\"elapsed_ms\":%" PRId64
             ",\"phase\":\"%s\",\"verify_percent\":%d,\"eta_ms\":%" PRId64 ",\"pages\":%" PRId64 ",\"ok\":true}",
             st, percent, msg, elapsed, phase_name(phase), verify_percent, eta, pages);
    if (operation != OP_BACKUP) {
        // A restore's progress gains the step being run and the plan's steps.
        size_t len = strlen(out);
        if (len > 0 && len + 64 < PROGRESS_JSON_CAP)
            snprintf(out + len - 1, PROGRESS_JSON_CAP - len + 1, ",\"step\":%d,\"steps\":%d}", step, steps);
    }
    return out;
}

namespace {

constexpr const char *TYPE_WORDS[] = {"full", "differential", "log"};

// Appends the escaped text to the answer out (RESULT_JSON_CAP bytes) at
// *len, bounded by its room.
void append_escaped(char *out, size_t cap, size_t *len, const char *text) {
    json_escape(text, out + *len, cap - *len);
    *len += strlen(out + *len);
}

void append_text(char *out, size_t cap, size_t *len, const char *text) {
    int n = snprintf(out + *len, cap - *len, "%s", text);
    if (n > 0) *len += strlen(out + *len);
}

// The answer of a finished backup: the members every backup has, then the
// backup's kind, compression and the server's edition, and for a dry run
// the statements it would have sent; into out (cap bytes: RESULT_JSON_CAP
// and the room of the cleanup's heap members). The caller holds the slot's
// lock.
void format_done(const backup_session *s, char *out, size_t cap) {
    char path[OUT_PATH_JSON_CAP];
    json_escape(s->cfg.out_path, path, sizeof path);
    int type = s->cfg.backup_type >= 0 && s->cfg.backup_type <= BACKUP_LOG ? s->cfg.backup_type : 0;
    int n = snprintf(out, cap,
                     "{\"ok\":true,\"out_path\":\"%s\",\"verified\":%s,\"pages\":%" PRId64
                     ",\"elapsed_ms\":%" PRId64 ",\"backup_type\":\"%s\",\"compressed\":%s,\"edition\":\"",
                     path, s->verified.load(std::memory_order_relaxed) ? "true" : "false",
                     s->pages.load(std::memory_order_relaxed), s->elapsed_ms.load(std::memory_order_relaxed),
                     TYPE_WORDS[type], s->compressed ? "true" : "false");
    size_t len = n > 0 ? strlen(out) : 0;
    append_escaped(out, cap, &len, s->edition);
    append_text(out, cap, &len, "\",\"encryption\":\"");
    append_text(out, cap, &len, tds_encryption_name(s->encryption.load(std::memory_order_relaxed)));
    append_text(out, cap, &len, "\",\"auth_scheme\":\"");
    append_text(out, cap, &len, tds_auth_scheme_name(s->auth_scheme.load(std::memory_order_relaxed)));
    append_text(out, cap, &len, "\"");
    if (s->cfg.dry_run) {
        append_text(out, cap, &len, ",\"dry_run\":true,\"statements\":[\"");
        append_escaped(out, cap, &len, s->statements[0]);
        if (s->statements[1][0] != '\0') {
            append_text(out, cap, &len, "\",\"");
            append_escaped(out, cap, &len, s->statements[1]);
        }
        append_text(out, cap, &len, "\"]");
    }
    put_catalogue(s, out, cap, &len);
    char ignored[IGNORED_KEYS_CAP + 64 + 6 * SLOT_ERROR_CAP + 32];
    ignored_member(&s->cfg, ignored, sizeof ignored);
    trace_error_member(s->trace_error, ignored + strlen(ignored), sizeof ignored - strlen(ignored));
    append_text(out, cap, &len, ignored);
    char routed[2 * ROUTED_TO_CAP];
    routed_member(s->routed_to, routed, sizeof routed);
    append_text(out, cap, &len, routed);
    append_text(out, cap, &len, "}");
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
    if (s->rcfg.operation != OP_BACKUP && (st == STATE_DONE || st == STATE_FAILED)) {
        format_restore_result(s, out);
    } else if (st == STATE_DONE) {
        const size_t cap = RESULT_JSON_CAP + (s->cleanup_heap != nullptr ? strlen(s->cleanup_heap) : 0);
        out = this_thread_result(id, cap);
        if (out == nullptr) {
            pthread_mutex_unlock(&s->lock);
            return OUT_OF_MEMORY_RESULT;
        }
        format_done(s, out, cap);
    } else if (st == STATE_FAILED || st == STATE_CANCELLED) {
        char ignored[IGNORED_KEYS_CAP + 64 + 6 * SLOT_ERROR_CAP + 32 + S3_OBJECTS_CAP];
        ignored_member(&s->cfg, ignored, sizeof ignored);
        trace_error_member(s->trace_error, ignored + strlen(ignored), sizeof ignored - strlen(ignored));
        // A failed S3 backup's aborted uploads (s3_objects holds them then).
        const size_t used = strlen(ignored);
        snprintf(ignored + used, sizeof ignored - used, "%s", s->s3_objects);
        if (st == STATE_FAILED)
            format_failure(out, RESULT_JSON_CAP, s->error, s->error_info, ignored);
        else
            format_failure(out, RESULT_JSON_CAP, "cancelled", own_failure(TDS_E_CANCELLED), ignored);
    } else {
        format_failure(out, RESULT_JSON_CAP, "not finished");
    }
    pthread_mutex_unlock(&s->lock);
    return out;
}

SQLKEEP_API void sqlkeep_cancel(int32_t id) {
    backup_session *s = get_session(id);
    if (s != nullptr) request_cancel(s, 1);
}

// Cancels a starting or running session, joins its thread and clears the
// slot. The flag value 2 makes the client close without waiting for the
// server to acknowledge the cancel, so the join is prompt. A second free of
// the same slot waits for the first; a start never claims a slot while it is
// being freed.
SQLKEEP_API void sqlkeep_free(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return;
    pthread_mutex_lock(&g_table_lock);
    while (s->freeing) pthread_cond_wait(&g_free_done, &g_table_lock);
    int joinable = s->joinable;
    pthread_t thread = s->thread;
    s->freeing = 1;
    pthread_mutex_unlock(&g_table_lock);

    request_cancel(s, 2);
    if (joinable) pthread_join(thread, nullptr);

    pthread_mutex_lock(&g_table_lock);
    pthread_mutex_lock(&s->lock);
    wake_close(s);
    clear_session(s);
    pthread_mutex_unlock(&s->lock);
    memset(&s->thread, 0, sizeof s->thread);
    s->joinable = 0;
    s->freeing = 0;
    pthread_cond_broadcast(&g_free_done);
    pthread_mutex_unlock(&g_table_lock);
}

// Every session still in the table is cancelled and its thread joined, so
// that no worker runs code that is about to be unmapped or uses what the
// shutdown frees after it. The wait is as long as the cancel path needs: a
// read notices the flag at once (its wake-up descriptor) or within its slice.
void free_all_sessions() {
    for (int32_t id = 0; id < SESSION_COUNT; id++) sqlkeep_free(id);
}
