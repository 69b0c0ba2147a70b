// Restore plans from backup-set records. Pure: the records in, the plan (or
// why there is none) out; memory only from malloc, freed by the caller's
// plan_free and catalog_free.
#include "sqlkeep/restore_plan.h"

#include <algorithm>  // std::sort: in place, no allocation
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Grows a malloc'd array to hold `need` elements of `size` bytes.
bool grow(void **p, size_t *cap, size_t need, size_t size) {
    if (need <= *cap) return true;
    size_t n = *cap == 0 ? 64 : *cap;
    while (n < need) n *= 2;
    void *q = realloc(*p, n * size);
    if (q == nullptr) return false;
    *p = q;
    *cap = n;
    return true;
}

bool same_fork(const backup_set_info &a, const backup_set_info &b) {
    return a.fork[0] == '\0' || b.fork[0] == '\0' || strcmp(a.fork, b.fork) == 0;
}

// Whether a is newer than b: later finish, then the higher last LSN.
bool newer(const backup_set_info &a, const backup_set_info &b) {
    int t = strcmp(a.finished_at, b.finished_at);
    return t != 0 ? t > 0 : lsn_cmp(a.last_lsn, b.last_lsn) > 0;
}

// Whether a data backup (full or differential) ends by the stop point.
bool ends_by(const backup_set_info &s, const plan_stop &stop) {
    switch (stop.kind) {
        case plan_stop::AT_TIME: return strcmp(s.finished_at, stop.value) <= 0;
        case plan_stop::AT_LSN: return lsn_cmp(s.last_lsn, stop.value) <= 0;
        default: return true;
    }
}

void set_why(restore_plan *out, const char *text) { snprintf(out->why, sizeof out->why, "%s", text); }

}  // namespace

int lsn_cmp(const char *a, const char *b) {
    while (*a == '0' && a[1] != '\0') a++;
    while (*b == '0' && b[1] != '\0') b++;
    size_t na = strlen(a), nb = strlen(b);
    if (na != nb) return na < nb ? -1 : 1;
    int c = strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int lsn_valid(const char *s) {
    size_t n = 0;
    for (; s[n] != '\0'; n++)
        if (!is_digit(s[n])) return 0;
    return n >= 1 && n <= 38;
}

int time_normalize(const char *in, char out[TIME_CAP]) {
    // yyyy-mm-ddThh:mm:ss
    static const char shape[] = "dddd-dd-ddTdd:dd:dd";
    size_t n = strlen(in);
    if (n < 19) return -1;
    for (size_t i = 0; i < 19; i++) {
        char c = in[i];
        bool ok = shape[i] == 'd' ? is_digit(c) : shape[i] == 'T' ? (c == 'T' || c == ' ') : c == shape[i];
        if (!ok) return -1;
    }
    char frac[4] = "000";
    if (n > 19) {
        if (in[19] != '.' || n == 20 || n > 27) return -1;
        for (size_t i = 20; i < n; i++) {
            if (!is_digit(in[i])) return -1;
            if (i < 23) frac[i - 20] = in[i];
        }
    }
    memcpy(out, in, 19);
    out[10] = 'T';
    out[19] = '.';
    memcpy(out + 20, frac, 4);
    return 0;
}

namespace {

uint64_t key_hash(const char *k) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (; *k != '\0'; k++) h = (h ^ static_cast<unsigned char>(*k)) * 1099511628211ull;
    return h;
}

// The index slot of key: the one that holds it, or the empty one where it goes.
size_t index_slot(const backup_catalog *c, const char *key) {
    size_t mask = c->index_cap - 1, i = static_cast<size_t>(key_hash(key)) & mask;
    while (c->index[i] != 0 && strcmp(c->sets[c->index[i] - 1].key, key) != 0) i = (i + 1) & mask;
    return i;
}

// Makes the index hold twice the sets and one more; false when memory ran out.
bool index_room(backup_catalog *c) {
    if (c->index_cap >= 2 * (c->nsets + 1)) return true;
    size_t cap = c->index_cap == 0 ? 128 : c->index_cap;
    while (cap < 2 * (c->nsets + 1)) cap *= 2;
    auto *index = static_cast<uint32_t *>(calloc(cap, sizeof(uint32_t)));
    if (index == nullptr) return false;
    free(c->index);
    c->index = index;
    c->index_cap = cap;
    for (size_t k = 0; k < c->nsets; k++) c->index[index_slot(c, c->sets[k].key)] = static_cast<uint32_t>(k + 1);
    return true;
}

}  // namespace

int catalog_add(backup_catalog *c, const backup_set_info *set, const char *path, int family) {
    if (c->nsets >= UINT32_MAX - 1 || !index_room(c)) return -1;
    size_t slot = index_slot(c, set->key);
    backup_set_info *s = c->index[slot] != 0 ? &c->sets[c->index[slot] - 1] : nullptr;
    if (s == nullptr) {
        if (!grow(reinterpret_cast<void **>(&c->sets), &c->cap, c->nsets + 1, sizeof *c->sets)) return -1;
        s = &c->sets[c->nsets++];
        *s = *set;
        s->nfiles = 0;
        c->index[slot] = static_cast<uint32_t>(c->nsets);
    }
    if (family < 1) family = s->nfiles + 1;
    if (family > PLAN_MAX_FILES) return -1;
    if (family <= s->nfiles && s->files[family - 1] != UINT32_MAX) return 0;  // seen already
    size_t len = strlen(path) + 1;
    if (c->pool_len + len > UINT32_MAX) return -1;
    if (!grow(reinterpret_cast<void **>(&c->pool), &c->pool_cap, c->pool_len + len, 1)) return -1;
    memcpy(c->pool + c->pool_len, path, len);
    while (s->nfiles < family) s->files[s->nfiles++] = UINT32_MAX;  // families not seen yet
    s->files[family - 1] = static_cast<uint32_t>(c->pool_len);
    c->pool_len += len;
    return 0;
}

const char *catalog_file(const backup_catalog *c, const backup_set_info *set, int i) {
    uint32_t at = set->files[i];
    return at == UINT32_MAX ? nullptr : c->pool + at;
}

void catalog_free(backup_catalog *c) {
    free(c->sets);
    free(c->pool);
    free(c->index);
    *c = backup_catalog{};
}

void plan_free(restore_plan *p) {
    free(p->steps);
    p->steps = nullptr;
    p->nsteps = 0;
}

int plan_restore(const backup_catalog *c, const plan_stop *stop, restore_plan *out) {
    *out = restore_plan{};
    out->stop_step = -1;
    const backup_set_info *sets = c->sets;
    // The full: the newest one by the stop point.
    size_t full = SIZE_MAX;
    for (size_t i = 0; i < c->nsets; i++) {
        const backup_set_info &s = sets[i];
        if (s.kind != 'D' || s.copy_only || !ends_by(s, *stop)) continue;
        if (full == SIZE_MAX || newer(s, sets[full])) full = i;
    }
    if (full == SIZE_MAX) {
        bool any = false, copy_only = false;
        for (size_t i = 0; i < c->nsets; i++) {
            any = any || (sets[i].kind == 'D' && !sets[i].copy_only);
            copy_only = copy_only || (sets[i].kind == 'D' && sets[i].copy_only);
        }
        set_why(out, any         ? "no full backup finished before the stop point"
                     : copy_only ? "no full backup other than COPY_ONLY ones to start from"
                                 : "no full backup to start from");
        return -1;
    }
    const backup_set_info &f = sets[full];
    // Its newest differential by the stop point.
    size_t diff = SIZE_MAX;
    for (size_t i = 0; i < c->nsets; i++) {
        const backup_set_info &s = sets[i];
        if (s.kind != 'I' || !same_fork(s, f) || lsn_cmp(s.database_backup_lsn, f.checkpoint_lsn) != 0 ||
            !ends_by(s, *stop))
            continue;
        if (diff == SIZE_MAX || lsn_cmp(s.last_lsn, sets[diff].last_lsn) > 0) diff = i;
    }
    const backup_set_info &base = diff != SIZE_MAX ? sets[diff] : f;

    // The log backups after the base on its fork, empty ones left out, by first LSN.
    size_t *logs = static_cast<size_t *>(malloc((c->nsets + 1) * sizeof(size_t)));
    out->steps = static_cast<size_t *>(malloc((c->nsets + 2) * sizeof(size_t)));
    if (logs == nullptr || out->steps == nullptr) {
        free(logs);
        plan_free(out);
        set_why(out, "out of memory");
        return -1;
    }
    size_t nlogs = 0;
    bool sorted = true;
    for (size_t i = 0; i < c->nsets; i++) {
        const backup_set_info &s = sets[i];
        if (s.kind != 'L' || !same_fork(s, f) || lsn_cmp(s.first_lsn, s.last_lsn) >= 0 ||
            lsn_cmp(s.last_lsn, base.last_lsn) <= 0)
            continue;
        if (nlogs > 0 && lsn_cmp(sets[logs[nlogs - 1]].first_lsn, s.first_lsn) > 0) sorted = false;
        logs[nlogs++] = i;
    }
    if (!sorted)  // history lists them in order as a rule: then no sort is needed
        std::sort(logs, logs + nlogs,
                         [&](size_t a, size_t b) { return lsn_cmp(sets[a].first_lsn, sets[b].first_lsn) < 0; });

    out->steps[out->nsteps++] = full;
    if (diff != SIZE_MAX) out->steps[out->nsteps++] = diff;
    const char *current = base.last_lsn;  // where the database stands after the last step
    const char *current_time = base.finished_at;
    bool reached = stop->kind == plan_stop::LATEST ||
                   (stop->kind == plan_stop::AT_LSN && lsn_cmp(current, stop->value) == 0) ||
                   (stop->kind == plan_stop::AT_TIME && strcmp(current_time, stop->value) == 0);
    size_t next = 0;
    bool broken = false;
    while (stop->kind == plan_stop::LATEST || !reached) {
        // Of the logs that hold the current LSN, the one that reaches furthest.
        size_t best = SIZE_MAX;
        while (next < nlogs && lsn_cmp(sets[logs[next]].first_lsn, current) <= 0) {
            size_t i = logs[next++];
            if (lsn_cmp(sets[i].last_lsn, current) > 0 &&
                (best == SIZE_MAX || lsn_cmp(sets[i].last_lsn, sets[best].last_lsn) > 0))
                best = i;
        }
        if (best == SIZE_MAX) {
            broken = next < nlogs;  // a later log exists, but none holds this LSN
            break;
        }
        const backup_set_info &l = sets[best];
        out->steps[out->nsteps++] = best;
        if (stop->kind == plan_stop::AT_LSN && lsn_cmp(l.last_lsn, stop->value) >= 0) {
            reached = true;
            if (lsn_cmp(l.last_lsn, stop->value) > 0) out->stop_step = static_cast<int>(out->nsteps - 1);
        } else if (stop->kind == plan_stop::AT_TIME && strcmp(l.finished_at, stop->value) >= 0) {
            reached = true;
            out->stop_step = static_cast<int>(out->nsteps - 1);
        }
        current = l.last_lsn;
        current_time = l.finished_at;
    }
    free(logs);
    if (broken) {
        snprintf(out->why, sizeof out->why,
                 "the log chain breaks at LSN %s: no log backup holds it, so no later point can be reached",
                 current);
        plan_free(out);
        return -1;
    }
    if (!reached) {
        snprintf(out->why, sizeof out->why, "the newest log backup ends at LSN %s (%s), before the stop point",
                 current, current_time);
        plan_free(out);
        return -1;
    }
    if (stop->kind == plan_stop::LATEST || out->stop_step < 0) {
        snprintf(out->reaches_lsn, sizeof out->reaches_lsn, "%s", current);
        snprintf(out->reaches_time, sizeof out->reaches_time, "%s", current_time);
    } else if (stop->kind == plan_stop::AT_LSN) {
        snprintf(out->reaches_lsn, sizeof out->reaches_lsn, "%s", stop->value);
    } else {
        snprintf(out->reaches_time, sizeof out->reaches_time, "%.23s", stop->value);
    }
    return 0;
}
