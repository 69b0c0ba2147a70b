// The table of four backup slots and the six exported session calls. The
// host's threads call these; one worker per started session writes into its
// slot (worker.cpp). Status, progress and result never block on I/O.
#include "sqlkeep/sessions.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sqlkeep/api.h"
#include "sqlkeep/escape.h"

backup_session g_sessions[SESSION_COUNT];

backup_session *get_session(int32_t id) {
    if (id < 0 || id >= SESSION_COUNT) return nullptr;
    return &g_sessions[id];
}

void clear_session(backup_session *s, int answers) {
    // Relaxed: a slot is cleared only while no worker runs in it, and the
    // thread creation or join that follows or precedes orders these stores.
    s->state.store(STATE_FREE, std::memory_order_relaxed);
    s->cancel.store(0, std::memory_order_relaxed);
    memset(&s->cfg, 0, sizeof s->cfg);
    memset(&s->thread, 0, sizeof s->thread);
    s->joinable = 0;
    s->percent.store(0, std::memory_order_relaxed);
    memset(s->message, 0, sizeof s->message);
    s->pages.store(0, std::memory_order_relaxed);
    s->start_ms.store(0, std::memory_order_relaxed);
    s->elapsed_ms.store(0, std::memory_order_relaxed);
    s->verified.store(0, std::memory_order_relaxed);
    memset(s->error, 0, sizeof s->error);
    if (answers) {
        memset(s->progress_json, 0, sizeof s->progress_json);
        memset(s->result_json, 0, sizeof s->result_json);
    }
    s->backup_set = 0;
    s->saw_backup = 0;
    s->saw_verify = 0;
    s->compressed = 0;
    memset(s->edition, 0, sizeof s->edition);
    memset(s->statements, 0, sizeof s->statements);
}

// Claims the first free slot (state 0, or a final state whose thread was
// joined or never started) and starts the worker in it. The slot id, or -1
// with g_err "invalid config json", "invalid port", "host, user or password
// too long", a backup option's refusal ("invalid KEY" and the rules between
// options, config.h), "user, database and out_path required", "database or
// out_path too long" or "thread create failed"; -2 with "no free sessions".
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
    int32_t id = -1;
    for (int32_t i = 0; i < SESSION_COUNT && id < 0; i++) {
        // Acquire: a final state comes with the worker's last writes.
        int32_t st = g_sessions[i].state.load(std::memory_order_acquire);
        if (st == STATE_FREE ||
            ((st == STATE_DONE || st == STATE_CANCELLED || st == STATE_FAILED) && !g_sessions[i].joinable))
            id = i;
    }
    if (id < 0) {
        set_g_err("no free sessions");
        explicit_bzero(&cfg, sizeof cfg);
        return -2;
    }
    backup_session *s = &g_sessions[id];
    pthread_mutex_lock(&s->lock);
    // The answer buffers are left alone: a host thread may be formatting
    // into them, and every answer overwrites them whole.
    clear_session(s, 0);
    s->cfg = cfg;
    s->state.store(STATE_STARTING, std::memory_order_relaxed);  // pthread_create publishes it
    s->joinable = 1;
    wake_open(s);
    pthread_mutex_unlock(&s->lock);
    explicit_bzero(&cfg, sizeof cfg);  // the password
    if (start_worker(&s->thread, s) != 0) {
        s->joinable = 0;
        pthread_mutex_lock(&s->lock);
        wake_close(s);
        pthread_mutex_unlock(&s->lock);
        s->state.store(STATE_FAILED, std::memory_order_release);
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
// starts or runs, E is the time since the worker began, taken now.
SQLKEEP_API const char *sqlkeep_progress(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return "{\"error\":\"bad session\"}";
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
    char msg[512];
    pthread_mutex_lock(&s->lock);
    json_escape(s->message, msg, sizeof msg);
    pthread_mutex_unlock(&s->lock);
    snprintf(s->progress_json, sizeof s->progress_json,
             "{\"state\":%d,\"percent\":%d,\"message\":\"%s\",\"elapsed_ms\":%" PRId64 "}", st, percent,
             msg, elapsed);
    return s->progress_json;
}

namespace {

constexpr const char *TYPE_WORDS[] = {"full", "differential", "log"};

// Appends the escaped text to the answer at *len, bounded by its room.
void append_escaped(backup_session *s, size_t *len, const char *text) {
    json_escape(text, s->result_json + *len, sizeof s->result_json - *len);
    *len += strlen(s->result_json + *len);
}

void append_text(backup_session *s, size_t *len, const char *text) {
    int n = snprintf(s->result_json + *len, sizeof s->result_json - *len, "%s", text);
    if (n > 0) *len += strlen(s->result_json + *len);
}

// The answer of a finished backup: the members every backup has, then the
// backup's kind, compression and the server's edition, and for a dry run
// the statements it would have sent.
void format_done(backup_session *s) {
    char path[OUT_PATH_JSON_CAP];
    json_escape(s->cfg.out_path, path, sizeof path);
    int type = s->cfg.backup_type >= 0 && s->cfg.backup_type <= BACKUP_LOG ? s->cfg.backup_type : 0;
    int n = snprintf(s->result_json, sizeof s->result_json,
                     "{\"ok\":true,\"out_path\":\"%s\",\"verified\":%s,\"pages\":%" PRId64
                     ",\"elapsed_ms\":%" PRId64 ",\"backup_type\":\"%s\",\"compressed\":%s,\"edition\":\"",
                     path, s->verified.load(std::memory_order_relaxed) ? "true" : "false",
                     s->pages.load(std::memory_order_relaxed), s->elapsed_ms.load(std::memory_order_relaxed),
                     TYPE_WORDS[type], s->compressed ? "true" : "false");
    size_t len = n > 0 ? strlen(s->result_json) : 0;
    append_escaped(s, &len, s->edition);
    append_text(s, &len, "\"");
    if (s->cfg.dry_run) {
        append_text(s, &len, ",\"dry_run\":true,\"statements\":[\"");
        append_escaped(s, &len, s->statements[0]);
        if (s->statements[1][0] != '\0') {
            append_text(s, &len, "\",\"");
            append_escaped(s, &len, s->statements[1]);
        }
        append_text(s, &len, "\"]");
    }
    append_text(s, &len, "}");
}

}  // namespace

// The outcome once the state is final; "not finished" before.
SQLKEEP_API const char *sqlkeep_result(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return "{\"ok\":false,\"error\":\"bad session\"}";
    // Acquire: pairs with the worker's release store of the final state, so
    // pages, verified, elapsed_ms and error are those of the end.
    int32_t st = s->state.load(std::memory_order_acquire);
    if (st == STATE_DONE) {
        format_done(s);
    } else if (st == STATE_FAILED) {
        pthread_mutex_lock(&s->lock);
        format_failure(s->result_json, sizeof s->result_json, s->error);
        pthread_mutex_unlock(&s->lock);
    } else if (st == STATE_CANCELLED) {
        format_failure(s->result_json, sizeof s->result_json, "cancelled");
    } else {
        format_failure(s->result_json, sizeof s->result_json, "not finished");
    }
    return s->result_json;
}

SQLKEEP_API void sqlkeep_cancel(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return;
    int32_t st = s->state.load(std::memory_order_acquire);
    // Release: the client loads the flag with acquire before each read slice.
    if (st == STATE_STARTING || st == STATE_RUNNING) {
        s->cancel.store(1, std::memory_order_release);
        pthread_mutex_lock(&s->lock);
        wake_signal(s);  // after the flag: the worker wakes and finds it raised
        pthread_mutex_unlock(&s->lock);
    }
}

// Cancels a starting or running session, joins its thread and clears the slot.
SQLKEEP_API void sqlkeep_free(int32_t id) {
    backup_session *s = get_session(id);
    if (s == nullptr) return;
    int32_t st = s->state.load(std::memory_order_acquire);
    if (st == STATE_STARTING || st == STATE_RUNNING) {
        s->cancel.store(1, std::memory_order_release);
        pthread_mutex_lock(&s->lock);
        wake_signal(s);
        pthread_mutex_unlock(&s->lock);
    }
    if (s->joinable) pthread_join(s->thread, nullptr);
    pthread_mutex_lock(&s->lock);
    wake_close(s);
    clear_session(s, 1);
    pthread_mutex_unlock(&s->lock);
}
