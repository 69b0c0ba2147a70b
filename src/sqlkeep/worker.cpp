// The backup worker: the body of a session's thread, its message callback
// and the statements it sends. It touches only its own slot, following the
// sharing rules of sessions.h, and never ends with the slot in state 1 or 2.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlkeep/api.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/sessions.h"
#include "sqlkeep/statements.h"
#include "tds_client.h"
#include "tds_client/tds_bounded.h"

namespace {

constexpr int32_t MSG_PERCENT = 3211;
constexpr int32_t MSG_FILE_PAGES = 4035;
constexpr int32_t MSG_BACKUP_DONE = 3014;
constexpr int32_t MSG_VERIFY_DONE = 3262;

void record_elapsed(backup_session *s) {
    // Relaxed: published by the release store of the final state, or read
    // on its own as a single word while the session runs.
    s->elapsed_ms.store(now_ms() - s->start_ms.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
}

}  // namespace

int32_t backup_set_position(const char *text) {
    const char *tail = strrchr(text, '\'');
    if (tail == nullptr) return 0;
    int32_t last = 0;
    for (const char *p = tail; *p != '\0';) {
        if (*p >= '0' && *p <= '9') {
            int64_t v = 0;
            for (; *p >= '0' && *p <= '9'; p++) {
                if (v < INT32_MAX) v = v * 10 + (*p - '0');
            }
            last = v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
        } else {
            p++;
        }
    }
    return last;
}

void on_info_cb(void *ctx, int32_t number, const char *text) {
    auto *s = static_cast<backup_session *>(ctx);
    if (number == MSG_PERCENT) {
        int v = atoi(text);
        // Relaxed: a single word, read on its own by progress polls.
        if (v >= 1 && v <= 100) s->percent.store(v, std::memory_order_relaxed);
    } else if (number == MSG_FILE_PAGES || number == MSG_BACKUP_DONE) {
        const char *d = text;
        while (*d != '\0' && (*d < '0' || *d > '9')) d++;
        long long pages = *d != '\0' ? atoll(d) : 0;
        if (pages > 0) s->pages.store(pages, std::memory_order_relaxed);  // relaxed: as percent
        if (number == MSG_FILE_PAGES) {
            int32_t pos = backup_set_position(text);
            if (pos > 0) s->backup_set = pos;
        } else {
            s->saw_backup = 1;
        }
    } else if (number == MSG_VERIFY_DONE) {
        s->saw_verify = 1;
    }
    pthread_mutex_lock(&s->lock);
    copy_cut(s->message, sizeof s->message, text);
    pthread_mutex_unlock(&s->lock);
    record_elapsed(s);
}

void worker_fail(backup_session *s, const char *text) {
    pthread_mutex_lock(&s->lock);
    copy_cut(s->error, sizeof s->error, text);
    pthread_mutex_unlock(&s->lock);
    record_elapsed(s);
    s->state.store(STATE_FAILED, std::memory_order_release);  // after the error and the values
}

void wake_open(backup_session *s) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == 0) {
        // Descriptor 0 is free only when the host closed its stdin; keep the
        // descriptor above it so that 0 can mean "none".
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    s->wake_fd = fd > 0 ? fd : 0;
}

void wake_signal(backup_session *s) {
    if (s->wake_fd <= 0) return;
    uint64_t one = 1;
    // Never blocks (non-blocking, and the counter cannot fill from a few
    // cancels); a failure leaves the worker's sliced wait to see the flag.
    ssize_t r = write(s->wake_fd, &one, sizeof one);
    (void)r;
}

void wake_close(backup_session *s) {
    if (s->wake_fd > 0) close(s->wake_fd);
    s->wake_fd = 0;
}

int start_worker(pthread_t *thread, backup_session *s) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
    if (rc == 0) rc = pthread_create(thread, &attr, backup_worker, s);
    pthread_attr_destroy(&attr);
    return rc;
}

namespace {

// Runs one statement whose success the server confirms with a message that
// sets *seen (3014, 3262). 0, or -1 once the failure is in the slot.
int run_confirmed(backup_session *s, tds_conn *conn, const char *sql, int32_t *seen, const char *unconfirmed) {
    *seen = 0;
    if (tds_exec_ex(conn, sql, nullptr, nullptr, 0, 0, nullptr) < 0) {
        worker_fail(s, conn->err);
        return -1;
    }
    if (!*seen) {
        worker_fail(s, unconfirmed);
        return -1;
    }
    return 0;
}

// The edition check, the backup and its verification on a logged-in
// connection; ends the slot in state 3 or 5 (a dry run sends nothing after
// the edition check and ends in 3 with the statements it built).
void run_backup(backup_session *s, tds_conn *conn, char *sql) {
    const backup_config *cfg = &s->cfg;
    server_edition ed;
    {
        tds_meta meta;
        tds_row row;
        int n = tds_exec_ex(conn, EDITION_SQL, &meta, &row, 1, cfg->query_timeout * 1000, nullptr);
        if (n < 0) {
            // A cancellation reads "cancelled" in every phase.
            if (s->cancel.load(std::memory_order_acquire)) {
                worker_fail(s, conn->err);
                return;
            }
            char why[SLOT_ERROR_CAP + 32];  // cut to the slot's room by worker_fail
            snprintf(why, sizeof why, "edition check failed: %s", conn->err);
            worker_fail(s, why);
            return;
        }
        read_edition(&row, n, &ed);
    }
    copy_cut(s->edition, sizeof s->edition, ed.edition);
    int compress = -1;
    char why[SLOT_ERROR_CAP];
    if (check_server(cfg, &ed, &compress, why, sizeof why) != nullptr) {
        worker_fail(s, why);  // before the backup is sent
        return;
    }
    s->compressed = compress == 1;
    if (build_backup_sql(cfg, compress, sql, SQL_CAP) < 0) {
        worker_fail(s, "backup statement too long");
        return;
    }
    if (cfg->dry_run) {
        memcpy(s->statements[0], sql, SQL_CAP);
        // The set's position is not known before the backup: no FILE.
        if (cfg->verify && build_verify_sql(cfg, 0, s->statements[1], SQL_CAP) < 0) {
            worker_fail(s, "verification statement too long");
            return;
        }
        record_elapsed(s);
        s->state.store(STATE_DONE, std::memory_order_release);  // after its values
        return;
    }
    s->backup_set = 0;
    // 3014 is the server's only success signal: an answer whose walk stopped
    // early may have hidden the errors.
    if (run_confirmed(s, conn, sql, &s->saw_backup, "backup not confirmed by the server") < 0) return;
    s->percent.store(100, std::memory_order_relaxed);  // published with the final state
    if (cfg->verify) {
        // INIT leaves the new set alone in its file.
        int32_t set = cfg->init ? 1 : s->backup_set;
        if (build_verify_sql(cfg, set, sql, SQL_CAP) < 0) {
            worker_fail(s, "verification statement too long");
            return;
        }
        if (run_confirmed(s, conn, sql, &s->saw_verify, "verification not confirmed by the server") < 0) return;
        s->verified.store(1, std::memory_order_relaxed);  // published with the final state
    }
    record_elapsed(s);
    s->state.store(STATE_DONE, std::memory_order_release);  // after its values
}

}  // namespace

void *backup_worker(void *arg) {
    auto *s = static_cast<backup_session *>(arg);
    const backup_config *cfg = &s->cfg;
    // The client reads the flag with __atomic_load_n through this pointer;
    // sessions.h asserts that the atomic is exactly one int32_t.
    auto *cancel = reinterpret_cast<int32_t *>(&s->cancel);
    s->start_ms.store(now_ms(), std::memory_order_relaxed);  // relaxed: a single word
    tds_conn conn;
    char sql[SQL_CAP];

    // The login watches the cancel flag too, so cancel and free are prompt
    // while a silent server holds the login.
    int logged_in = tds_connect_ex(&conn, cfg->host, cfg->port, cfg->user, cfg->password, nullptr,
                                   cfg->login_timeout * 1000, cancel);
    // Only the login needs the password; no other thread reads this field.
    explicit_bzero(s->cfg.password, sizeof s->cfg.password);
    if (logged_in < 0) {
        worker_fail(s, conn.err);
    } else {
        conn.cancel = cancel;
        // From here reads wait on the socket and the wake-up descriptor with
        // no time slice: an idle session costs no wake-ups, a cancel is seen
        // at once.
        if (s->wake_fd > 0) tds_set_wake_fd(&conn, s->wake_fd);
        conn.on_msg = on_info_cb;
        conn.msg_ctx = s;
        s->state.store(STATE_RUNNING, std::memory_order_release);
        if (s->cancel.load(std::memory_order_acquire)) {
            // Raised during the login: send nothing.
            worker_fail(s, "cancelled");
        } else {
            run_backup(s, &conn, sql);
        }
        tds_close(&conn);
    }
    // Once more, so that the final value includes closing the connection.
    record_elapsed(s);
    int32_t st = s->state.load(std::memory_order_relaxed);  // only this thread stores it now
    if (st == STATE_STARTING || st == STATE_RUNNING) s->state.store(STATE_FAILED, std::memory_order_release);
    return nullptr;
}
