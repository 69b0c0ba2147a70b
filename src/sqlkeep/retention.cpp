// Retention of backup files. The choice keeps whatever the newest
// restorable chain needs and only files whose every set is old enough; the
// deletes go through the server (xp_delete_file on the one file), which
// checks that the file is backup media. A cleanup never fails its backup.
#include "sqlkeep/retention.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlkeep/api.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/restore.h"
#include "sqlkeep/s3_bucket.h"
#include "sqlkeep/sessions.h"
#include "tds_client.h"
#include "tds_client/tds_bounded.h"

namespace {

bool is_url(const char *path) { return strstr(path, "://") != nullptr; }

bool in_folders(const char *path, const char *const *folders, int nfolders) {
    char folder[PATH_CAP];
    retention_folder(path, folder, sizeof folder);
    if (folder[0] == '\0') return false;
    for (int i = 0; i < nfolders; i++)
        if (strcasecmp(folder, folders[i]) == 0) return true;
    return false;
}

// Whether set i may go on its own merits.
bool old_enough(const backup_catalog *c, size_t i, char kind, const char *cutoff, const bool *kept) {
    const backup_set_info &s = c->sets[i];
    return !kept[i] && s.kind == kind && s.finished_at[0] != '\0' && strcmp(s.finished_at, cutoff) < 0;
}

}  // namespace

void retention_folder(const char *path, char *out, size_t cap) {
    const char *slash = strrchr(path, '/'), *back = strrchr(path, '\\');
    const char *last = slash == nullptr || (back != nullptr && back > slash) ? back : slash;
    size_t n = last == nullptr ? 0 : static_cast<size_t>(last - path) + 1;
    if (n >= cap) n = 0;
    memcpy(out, path, n);
    out[n] = '\0';
}

namespace {

// Which paths a cleanup may choose at all.
struct path_filter {
    const char *const *folders;  // files: the folders (nfolders of them)
    int nfolders;
    const s3_target *s3;  // or objects of this S3 target
    bool accepts(const char *path) const {
        if (s3 != nullptr) return s3_key_in_target(s3, path) != nullptr;
        return !is_url(path) && in_folders(path, folders, nfolders);
    }
};

struct file_ref {
    const char *path;
    size_t set;  // index in the catalogue
};

int by_path(const void *a, const void *b) {
    const auto *x = static_cast<const file_ref *>(a), *y = static_cast<const file_ref *>(b);
    const int d = strcmp(x->path, y->path);
    return d != 0 ? d : (x->set < y->set ? -1 : x->set > y->set ? 1 : 0);
}

int choose(const backup_catalog *c, char kind, const char *cutoff, const path_filter &filter, retention_file *out,
           int cap, int *n, char *why, size_t why_cap) {
    *n = 0;
    plan_stop latest{};
    latest.kind = plan_stop::LATEST;
    restore_plan plan{};
    if (plan_restore(c, &latest, &plan) < 0) {
        snprintf(why, why_cap, "no restorable chain: %s", plan.why);
        plan_free(&plan);
        return -1;
    }
    bool *kept = static_cast<bool *>(calloc(c->nsets + 1, sizeof(bool)));
    if (kept == nullptr) {
        plan_free(&plan);
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    for (size_t k = 0; k < plan.nsteps; k++) kept[plan.steps[k]] = true;
    // Beyond the plan's own steps (which skip the logs a differential
    // covers), everything since the chain's full stays: its differentials
    // and every log after it, whatever their age.
    if (plan.nsteps > 0) {
        const char *since = c->sets[plan.steps[0]].finished_at;
        for (size_t i = 0; i < c->nsets; i++)
            if (strcmp(c->sets[i].finished_at, since) >= 0) kept[i] = true;
    }
    plan_free(&plan);
    // Every file of every set, sorted by path: the sets one file holds are
    // one run of it, found by a binary search, so that a choice among many
    // thousands of objects stays quick.
    size_t nrefs = 0;
    for (size_t i = 0; i < c->nsets; i++) nrefs += static_cast<size_t>(c->sets[i].nfiles);
    auto *refs = static_cast<file_ref *>(malloc((nrefs + 1) * sizeof(file_ref)));
    bool *taken = static_cast<bool *>(calloc(nrefs + 1, sizeof(bool)));  // by the run's first ref
    if (refs == nullptr || taken == nullptr) {
        free(refs);
        free(taken);
        free(kept);
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    nrefs = 0;
    for (size_t i = 0; i < c->nsets; i++)
        for (int f = 0; f < c->sets[i].nfiles; f++) refs[nrefs++] = file_ref{catalog_file(c, &c->sets[i], f), i};
    qsort(refs, nrefs, sizeof *refs, by_path);
    // Oldest first: the catalogue holds the sets in msdb's order.
    for (size_t i = 0; i < c->nsets && *n < cap; i++) {
        if (!old_enough(c, i, kind, cutoff, kept)) continue;
        const backup_set_info &s = c->sets[i];
        for (int f = 0; f < s.nfiles && *n < cap; f++) {
            const char *path = catalog_file(c, &s, f);
            if (!filter.accepts(path)) continue;
            size_t lo = 0, hi = nrefs;  // the first ref of the path's run
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                if (strcmp(refs[mid].path, path) < 0) lo = mid + 1;
                else hi = mid;
            }
            if (taken[lo]) continue;
            // Every other set in the same file must be one that may go too.
            bool all_old = true;
            const char *newest = s.finished_at;
            for (size_t r = lo; r < nrefs && all_old && strcmp(refs[r].path, path) == 0; r++) {
                const size_t j = refs[r].set;
                all_old = old_enough(c, j, kind, cutoff, kept);
                if (strcmp(c->sets[j].finished_at, newest) > 0) newest = c->sets[j].finished_at;
            }
            if (!all_old) continue;
            taken[lo] = true;
            out[*n].path = path;
            snprintf(out[*n].finished_at, sizeof out[*n].finished_at, "%s", newest);
            (*n)++;
        }
    }
    free(refs);
    free(taken);
    free(kept);
    return 0;
}

}  // namespace

int retention_choose(const backup_catalog *c, char kind, const char *cutoff, const char *const *folders,
                     int nfolders, retention_file *out, int cap, int *n, char *why, size_t why_cap) {
    return choose(c, kind, cutoff, path_filter{folders, nfolders, nullptr}, out, cap, n, why, why_cap);
}

int retention_choose_s3(const backup_catalog *c, char kind, const char *cutoff, const s3_target *t,
                        retention_file *out, int cap, int *n, char *why, size_t why_cap) {
    return choose(c, kind, cutoff, path_filter{nullptr, 0, t}, out, cap, n, why, why_cap);
}

// ---- the worker's part ------------------------------------------------------------

namespace {

constexpr size_t RETENTION_SQL_CAP = 2 * PATH_CAP + 2 * SYSNAME_CAP + 512;

struct history_ctx {
    backup_catalog *cat;
    int failed;
    char why[256];
};

void on_row(void *ctx, const tds_meta *meta, const tds_row *row) {
    auto *h = static_cast<history_ctx *>(ctx);
    if (h->failed) return;
    if (add_history_rows(h->cat, row, meta->ncols, 1, h->why, sizeof h->why) < 0) h->failed = 1;
}

// The cleanup's members: in the session's fixed buffer while they fit, then
// in a heap buffer that doubles (a cleanup of many objects lists each).
struct members {
    char *out;
    size_t cap, len;
    bool heap;
    void put(const char *text) {
        size_t n = strlen(text);
        if (len + n + 1 > cap && !grow(len + n + 1)) return;
        memcpy(out + len, text, n + 1);
        len += n;
    }
    bool grow(size_t need) {
        size_t room = cap * 2;
        while (room < need) room *= 2;
        char *p = static_cast<char *>(heap ? realloc(out, room) : malloc(room));
        if (p == nullptr) return false;
        if (!heap) memcpy(p, out, len + 1);
        out = p;
        cap = room;
        heap = true;
        return true;
    }
};

// The warnings, as one JSON array's members (",\"...\"").
struct warnings {
    char text[4096] = "";
    size_t len = 0;
    void add(const char *w) {
        char esc[2100];
        json_escape(w, esc, sizeof esc);
        int k = snprintf(text + len, sizeof text - len, "%s\"%s\"", len ? "," : "", esc);
        if (k > 0 && static_cast<size_t>(k) < sizeof text - len) len += static_cast<size_t>(k);
    }
};

// One cell as text: the single row of a question, empty when none.
bool one_text(tds_conn *conn, const char *sql, const backup_config *cfg, char *out, size_t cap) {
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (row == nullptr) return false;
    tds_meta meta;
    int n = tds_exec_ex(conn, sql, &meta, row, 1, cfg->query_timeout * 1000, nullptr, nullptr,
                        cfg->cancel_timeout * 1000);
    bool ok = n == 1 && !row->is_null[0];
    if (ok) copy_cut(out, cap, row->cells[0]);
    free(row);
    return ok;
}

// Whether the LABELONLY statement sql read a media label.
bool labelled(tds_conn *conn, const char *sql, const backup_config *cfg) {
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (row == nullptr) return false;
    tds_meta meta;
    int n = tds_exec_ex(conn, sql, &meta, row, 1, cfg->query_timeout * 1000, nullptr, nullptr,
                        cfg->cancel_timeout * 1000);
    free(row);
    return n >= 1;
}

// Whether the file or object path holds sets of another database than db
// (quoted) by msdb's record: 0 no, 1 yes, -1 when the question failed.
int others_in(tds_conn *conn, const backup_config *cfg, const char *path, const char *db) {
    char qpath[2 * PATH_CAP + 2], sql[RETENTION_SQL_CAP];
    escape_quote(path, qpath, sizeof qpath);
    snprintf(sql, sizeof sql,
             "SELECT COUNT(*) FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON "
             "mf.media_set_id = bs.media_set_id WHERE mf.physical_device_name = N'%s' AND "
             "bs.database_name <> N'%s'",
             qpath, db);
    char others[32] = "";
    if (!one_text(conn, sql, cfg, others, sizeof others)) return -1;
    return strcmp(others, "0") == 0 ? 0 : 1;
}

int by_key(const void *a, const void *b) {
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

int by_error_key(const void *a, const void *b) {
    return strcmp(static_cast<const s3_key_error *>(a)->key, static_cast<const s3_key_error *>(b)->key);
}

void put_entry(members &m, int *listed, const char *url, const char *finished_at) {
    char esc[2 * PATH_CAP], entry[2 * PATH_CAP + 96];
    json_escape(url, esc, sizeof esc);
    snprintf(entry, sizeof entry, "%s{\"path\":\"%s\",\"finished_at\":\"%s\"}", *listed ? "," : "", esc,
             finished_at);
    m.put(entry);
    (*listed)++;
}

// The paths msdb records for another database than db (quoted) that begin
// with prefix, in one question (LIKE on the prefix, its wildcards escaped),
// sorted without case. 0, or -1 when the question failed.
struct path_list {
    char **items;
    size_t n, cap;
    bool failed;
};

void on_path_row(void *ctx, const tds_meta *, const tds_row *row) {
    auto *l = static_cast<path_list *>(ctx);
    if (l->failed || row->is_null[0]) return;
    if (l->n == l->cap) {
        const size_t room = l->cap ? 2 * l->cap : 256;
        auto **p = static_cast<char **>(realloc(l->items, room * sizeof(char *)));
        if (p == nullptr) {
            l->failed = true;
            return;
        }
        l->items = p;
        l->cap = room;
    }
    l->items[l->n] = strdup(row->cells[0]);
    if (l->items[l->n] == nullptr) l->failed = true;
    else l->n++;
}

void path_list_free(path_list *l) {
    for (size_t i = 0; i < l->n; i++) free(l->items[i]);
    free(l->items);
    *l = path_list{};
}

int by_text_nocase(const void *a, const void *b) {
    return strcasecmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

int others_below(tds_conn *conn, const backup_config *cfg, const char *prefix, const char *db, path_list *out) {
    char like[4 * PATH_CAP + 2];
    size_t k = 0;
    for (const char *p = prefix; *p != '\0' && k + 3 < sizeof like; p++) {
        if (*p == '%' || *p == '_' || *p == '[' || *p == '\\') like[k++] = '\\';
        like[k++] = *p;
    }
    like[k] = '\0';
    char qlike[8 * PATH_CAP + 4];
    escape_quote(like, qlike, sizeof qlike);
    char sql[sizeof qlike + 2 * SYSNAME_CAP + 512];
    snprintf(sql, sizeof sql,
             "SELECT DISTINCT mf.physical_device_name FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf "
             "ON mf.media_set_id = bs.media_set_id WHERE bs.database_name <> N'%s' AND "
             "mf.physical_device_name LIKE N'%s%%' ESCAPE N'\\'",
             db, qlike);
    tds_meta meta;
    if (tds_exec_rows(conn, sql, &meta, on_path_row, out, cfg->query_timeout * 1000, cfg->cancel_timeout * 1000) <
            0 ||
        out->failed)
        return -1;
    if (out->n > 0) qsort(out->items, out->n, sizeof *out->items, by_text_nocase);
    return 0;
}

// The length of the beginning that the n texts text(0) ... text(n - 1)
// share (n at least 1).
template <typename Text>
size_t common_length(int n, Text text) {
    const char *first = text(0);
    size_t common = strlen(first);
    for (int i = 1; i < n; i++) {
        const char *t = text(i);
        size_t j = 0;
        while (j < common && t[j] == first[j]) j++;
        common = j;
    }
    return common;
}

// The chosen objects of an S3 target: those msdb records for another
// database too stay (one question for all of them); the rest that the
// bucket still holds (one listing of their common key prefix; an object
// already gone, deleted by an earlier cleanup while msdb kept its record,
// is passed over without a word) are deleted through DeleteObjects, or only
// listed in a dry run. Writes the deleted (would_delete) member's array
// into m.
void delete_objects(backup_session *s, tds_conn *conn, const char *secret, const char *db,
                    const retention_file *files, int nfiles, members &m, warnings &w) {
    const backup_config *cfg = &s->cfg;
    char why[1200];
    if (nfiles == 0) return;
    if (s->cancel.load(std::memory_order_acquire)) {
        w.add("cleanup: cancelled");
        return;
    }
    const size_t n = static_cast<size_t>(nfiles);
    // keys, then the doomed keys; idx, doomed_idx: their files
    const char **keys = static_cast<const char **>(malloc(2 * n * sizeof(char *)));
    int *idx = static_cast<int *>(malloc(2 * n * sizeof(int)));
    s3_key_error *errors = static_cast<s3_key_error *>(calloc(n, sizeof(s3_key_error)));
    s3_object_list listed{};
    path_list others{};
    const char **present = nullptr;
    int nkeys = 0, ndoomed = 0, nerrors = 0, n_listed = 0;
    size_t done = 0, common = 0;
    char prefix[S3_OBJECT_KEY_MAX + 1];
    int rc = 0;
    if (keys == nullptr || idx == nullptr || errors == nullptr) {
        w.add("cleanup: out of memory");
        goto out;
    }
    // The URLs' common beginning narrows msdb's question.
    common = common_length(nfiles, [files](int i) { return files[i].path; });
    {
        char url_prefix[PATH_CAP];
        snprintf(url_prefix, sizeof url_prefix, "%.*s", static_cast<int>(common), files[0].path);
        if (others_below(conn, cfg, url_prefix, db, &others) < 0) {
            snprintf(why, sizeof why, "cleanup: kept every object: %s",
                     others.failed ? "out of memory" : conn->err);
            w.add(why);
            goto out;
        }
    }
    for (int i = 0; i < nfiles; i++) {
        const char *path = files[i].path;
        if (others.n > 0 && bsearch(&path, others.items, others.n, sizeof *others.items, by_text_nocase) != nullptr) {
            snprintf(why, sizeof why, "cleanup: kept %.300s: it holds another database's backups", path);
            w.add(why);
            continue;
        }
        keys[nkeys] = s3_key_in_target(&cfg->s3, path);
        idx[nkeys++] = i;
    }
    if (nkeys == 0) goto out;
    common = common_length(nkeys, [keys](int k) { return keys[k]; });
    snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(common), keys[0]);
    rc = s3_list_objects(&cfg->s3, secret, prefix, &listed, why, sizeof why);
    if (rc != 0) {
        char text[1300];
        snprintf(text, sizeof text, "cleanup: %s; nothing deleted",
                 rc > 0 ? "libcurl (libcurl.so.4) cannot be loaded" : why);
        w.add(text);
        goto out;
    }
    present = static_cast<const char **>(malloc((listed.n + 1) * sizeof(char *)));
    if (present == nullptr) {
        w.add("cleanup: out of memory");
        goto out;
    }
    for (size_t i = 0; i < listed.n; i++) present[i] = listed.items[i].key;
    qsort(present, listed.n, sizeof *present, by_key);
    for (int k = 0; k < nkeys; k++)
        if (bsearch(&keys[k], present, listed.n, sizeof *present, by_key) != nullptr) {
            keys[n + static_cast<size_t>(ndoomed)] = keys[k];
            idx[n + static_cast<size_t>(ndoomed++)] = idx[k];
        }
    if (cfg->cleanup_dry_run) {
        for (int k = 0; k < ndoomed; k++) {
            const retention_file &f = files[idx[n + static_cast<size_t>(k)]];
            put_entry(m, &n_listed, f.path, f.finished_at);
        }
        goto out;
    }
    if (ndoomed == 0) goto out;
    if (s3_delete_objects(&cfg->s3, secret, keys + n, static_cast<size_t>(ndoomed), errors, nfiles, &nerrors, &done,
                          why, sizeof why) != 0) {
        char text[1300];
        snprintf(text, sizeof text, "cleanup: could not delete: %s", why);
        w.add(text);
    }
    // The keys the gateway refused, sorted, so each deleted one is looked up.
    qsort(errors, static_cast<size_t>(nerrors < nfiles ? nerrors : nfiles), sizeof *errors, by_error_key);
    for (size_t k = 0; k < done; k++) {
        const retention_file &f = files[idx[n + k]];
        s3_key_error probe{};
        snprintf(probe.key, sizeof probe.key, "%s", keys[n + k]);
        const auto *failed = static_cast<const s3_key_error *>(
            bsearch(&probe, errors, static_cast<size_t>(nerrors < nfiles ? nerrors : nfiles), sizeof *errors,
                    by_error_key));
        if (failed != nullptr) {
            snprintf(why, sizeof why, "cleanup: could not delete %.300s: %s%s%s", f.path, failed->code,
                     failed->message[0] ? ": " : "", failed->message);
            w.add(why);
            continue;
        }
        put_entry(m, &n_listed, f.path, f.finished_at);
    }
out:
    free(present);
    s3_object_list_free(&listed);
    path_list_free(&others);
    free(errors);
    free(idx);
    free(keys);
}

}  // namespace

void run_retention(backup_session *s, tds_conn *conn, const char *s3_secret) {
    const backup_config *cfg = &s->cfg;
    members m{s->cleanup, sizeof s->cleanup, 0, false};
    s->cleanup[0] = '\0';
    free(s->cleanup_heap);
    s->cleanup_heap = nullptr;
    warnings w;
    char sql[RETENTION_SQL_CAP];
    char why[1024];
    // The folders of this backup's files.
    char folders_buf[MAX_STRIPES][PATH_CAP];
    const char *folders[MAX_STRIPES];
    int nfolders = 0;
    const char *p = cfg->paths;
    for (int32_t i = 0; i < cfg->stripe_count && nfolders < MAX_STRIPES; i++, p += strlen(p) + 1) {
        retention_folder(p, folders_buf[nfolders], PATH_CAP);
        if (folders_buf[nfolders][0] != '\0') {
            folders[nfolders] = folders_buf[nfolders];
            nfolders++;
        }
    }
    backup_catalog cat{};
    retention_file *files = nullptr;
    int nfiles = 0;
    const char kind = cfg->backup_type == BACKUP_LOG ? 'L' : cfg->backup_type == BACKUP_DIFFERENTIAL ? 'I' : 'D';
    char cutoff_raw[64] = "", cutoff[TIME_CAP] = "";
    history_ctx h{&cat, 0, ""};
    tds_meta meta;
    char db[2 * SYSNAME_CAP + 2];
    escape_quote(cfg->database, db, sizeof db);
    const bool s3 = cfg->s3.given && s3_secret != nullptr;
    const int bound = s3 ? RETENTION_MAX_OBJECTS : RETENTION_MAX_FILES;
    if (cfg->url && !s3) {
        w.add("files of URL targets are not deleted");
        goto done;
    }
    if (!s3 && nfolders == 0) {
        w.add("the backup's path names no folder: nothing deleted");
        goto done;
    }
    // The server's clock: msdb's times are its own.
    snprintf(sql, sizeof sql, "SELECT CONVERT(NVARCHAR(23), DATEADD(HOUR, -%d, GETDATE()), 126)",
             static_cast<int>(cfg->cleanup_hours));
    if (!one_text(conn, sql, cfg, cutoff_raw, sizeof cutoff_raw) || time_normalize(cutoff_raw, cutoff) < 0) {
        snprintf(why, sizeof why, "cleanup: the server's time could not be read: %s", conn->err);
        w.add(why);
        goto done;
    }
    build_restore_history_sql(cfg->database, sql, sizeof sql);
    // The history's LSNs and times are read exactly, as a restore reads them.
    tds_set_exact_values(conn, 1);
    if (tds_exec_rows(conn, sql, &meta, on_row, &h, cfg->query_timeout * 1000, cfg->cancel_timeout * 1000) < 0 ||
        h.failed) {
        snprintf(why, sizeof why, "cleanup: msdb's history could not be read: %s", h.failed ? h.why : conn->err);
        w.add(why);
        goto done;
    }
    // One more than the bound: whether more remain than one cleanup deletes.
    files = static_cast<retention_file *>(calloc(static_cast<size_t>(bound) + 1, sizeof(retention_file)));
    if (files == nullptr) {
        w.add("cleanup: out of memory");
        goto done;
    }
    if ((s3 ? retention_choose_s3(&cat, kind, cutoff, &cfg->s3, files, bound + 1, &nfiles, why, sizeof why)
            : retention_choose(&cat, kind, cutoff, folders, nfolders, files, bound + 1, &nfiles, why,
                               sizeof why)) < 0) {
        char text[1100];
        snprintf(text, sizeof text, "cleanup: %s; nothing deleted", why);
        w.add(text);
        goto done;
    }
    if (nfiles > bound) {
        nfiles = bound;  // the oldest; the next cleanup goes on from there
        snprintf(why, sizeof why, "cleanup: more than %d %s may go: the oldest %d were chosen, the next cleanup takes "
                 "the rest", bound, s3 ? "objects" : "files", bound);
        w.add(why);
    }
    m.put(cfg->cleanup_dry_run ? ",\"would_delete\":[" : ",\"deleted\":[");
    if (s3) {
        delete_objects(s, conn, s3_secret, db, files, nfiles, m, w);
        m.put("]");
        goto done;
    }
    for (int i = 0, listed = 0; i < nfiles; i++) {
        if (s->cancel.load(std::memory_order_acquire)) {
            w.add("cleanup: cancelled");
            break;
        }
        char path[2 * PATH_CAP + 2];
        escape_quote(files[i].path, path, sizeof path);
        // A file that also holds another database's sets stays.
        const int others = others_in(conn, cfg, files[i].path, db);
        if (others != 0) {
            snprintf(why, sizeof why, "cleanup: kept %.300s: %s", files[i].path,
                     others > 0 ? "it holds another database's backups" : conn->err);
            w.add(why);
            continue;
        }
        // The file must still be there and be backup media: one that is
        // gone (deleted by an earlier cleanup; msdb keeps its record) is
        // passed over without a word.
        snprintf(sql, sizeof sql, "RESTORE LABELONLY FROM DISK = N'%s'", path);
        if (!labelled(conn, sql, cfg)) {
            if (strstr(conn->err, "Operating system error 2(") != nullptr) continue;
            snprintf(why, sizeof why, "cleanup: kept %.300s: %s", files[i].path, conn->err);
            w.add(why);
            if (conn->sock <= 0) break;
            continue;
        }
        if (!cfg->cleanup_dry_run) {
            snprintf(sql, sizeof sql, "EXECUTE master.dbo.xp_delete_file 0, N'%s'", path);
            if (tds_exec_ex(conn, sql, nullptr, nullptr, 0, cfg->query_timeout * 1000, nullptr, nullptr,
                            cfg->cancel_timeout * 1000) < 0) {
                snprintf(why, sizeof why, "cleanup: could not delete %.300s: %s", files[i].path, conn->err);
                w.add(why);
                if (conn->sock <= 0) break;  // the connection is gone: no further deletes
                continue;
            }
        }
        put_entry(m, &listed, files[i].path, files[i].finished_at);
    }
    m.put("]");
done:
    tds_set_exact_values(conn, 0);
    free(files);
    catalog_free(&cat);
    if (w.len > 0) {
        m.put(",\"cleanup_warnings\":[");
        m.put(w.text);
        m.put("]");
    }
    if (m.heap) {
        s->cleanup_heap = m.out;  // freed with the session
        s->cleanup[0] = '\0';
    }
}
