// The objects a restore from a bucket's listing reads (s3_restore_source.h).
#include "sqlkeep/s3_restore_source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// A positive number of 1 to 2 digits at p (stripes: at most 64); its end in *end.
bool small_number(const char *p, int32_t *v, const char **end) {
    int32_t x = 0;
    const char *q = p;
    while (*q >= '0' && *q <= '9' && q - p < 3) x = x * 10 + (*q++ - '0');
    if (q == p || q - p > 2 || x < 1 || (*q >= '0' && *q <= '9')) return false;
    *v = x;
    *end = q;
    return true;
}

struct entry {
    size_t index;
    s3_backup_name name;
};

// Newest first; within a backup, its stripes in order.
bool newer(const entry &a, const entry &b) {
    int c = strcmp(a.name.stamp, b.name.stamp);
    if (c != 0) return c > 0;
    if (a.name.kind != b.name.kind) return a.name.kind < b.name.kind;
    return a.name.stripe < b.name.stripe;
}

bool same_backup(const entry &a, const entry &b) {
    return a.name.kind == b.name.kind && strcmp(a.name.stamp, b.name.stamp) == 0;
}

}  // namespace

int s3_parse_backup_key(const char *folder, const char *key, s3_backup_name *out) {
    const size_t fl = strlen(folder);
    if (strncmp(key, folder, fl) != 0) return -1;
    const char *p = key + fl;
    static const struct {
        const char *word;
        char kind;
    } types[] = {{"FULL", 'D'}, {"DIFF", 'I'}, {"LOG", 'L'}};
    const char *type = nullptr;
    for (const auto &t : types) {
        const size_t tl = strlen(t.word);
        if (strncmp(p, t.word, tl) == 0 && p[tl] == '/') {
            type = t.word;
            out->kind = t.kind;
            p += tl + 1;
            break;
        }
    }
    if (type == nullptr || strchr(p, '/') != nullptr) return -1;
    // NAME_TYPE_yyyymmdd_hhmmss[_KofN].bak: read from the end, the name may hold '_'.
    const size_t len = strlen(p);
    if (len < 4 || strcmp(p + len - 4, ".bak") != 0) return -1;
    const char *end = p + len - 4;
    out->stripe = out->stripes = 1;
    // _KofN before the extension?
    const char *u = end;
    while (u > p && u[-1] != '_') u--;
    if (u > p && strstr(u, "of") != nullptr && u[0] >= '0' && u[0] <= '9') {
        const char *after = nullptr;
        int32_t k = 0, m = 0;
        if (!small_number(u, &k, &after) || strncmp(after, "of", 2) != 0 ||
            !small_number(after + 2, &m, &after) || after != end || k > m || m > 64)
            return -1;
        out->stripe = k;
        out->stripes = m;
        end = u - 1;  // the '_' before KofN
    }
    // _TYPE_yyyymmdd_hhmmss
    const size_t tl = strlen(type);
    if (end - p < static_cast<long>(tl + 18)) return -1;
    const char *stamp = end - 15;
    if (!digits(stamp, 8) || stamp[8] != '_' || !digits(stamp + 9, 6) || stamp[-1] != '_')
        return -1;
    const char *tw = stamp - 1 - tl;
    if (strncmp(tw, type, tl) != 0 || tw == p || tw[-1] != '_') return -1;
    memcpy(out->stamp, stamp, 15);
    out->stamp[15] = '\0';
    return 0;
}

int s3_pick_keys(const char *folder, const char *const *keys, size_t n, int depth,
                 size_t max_backups, size_t *picked, size_t *npicked, int *older, char *why,
                 size_t why_cap) {
    *npicked = 0;
    *older = 0;
    auto *e = static_cast<entry *>(malloc((n > 0 ? n : 1) * sizeof(entry)));
    if (e == nullptr) {
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    size_t m = 0;
    for (size_t i = 0; i < n; i++)
        if (s3_parse_backup_key(folder, keys[i], &e[m].name) == 0) e[m++].index = i;
    std::sort(e, e + m, newer);
    // The depth-th newest full backup.
    const entry *full = nullptr;
    int fulls = 0;
    for (size_t i = 0; i < m; i++) {
        if (e[i].name.kind != 'D' || (i > 0 && same_backup(e[i], e[i - 1]))) continue;
        if (++fulls == depth)
            full = &e[i];
        else if (fulls > depth)
            *older = 1;
    }
    if (full == nullptr) {
        free(e);
        if (depth <= 1)
            snprintf(why, why_cap, "no full backup under %s", folder);
        else
            snprintf(why, why_cap, "no older full backup under %s", folder);
        return -1;
    }
    size_t backups = 0;
    const entry *prev = nullptr;  // the last one taken
    const char *log_before =
        nullptr;  // the stamp of the newest log backup started before the full one
    for (size_t i = 0; i < m; i++) {
        bool take = strcmp(e[i].name.stamp, full->name.stamp) >= 0;
        if (!take && e[i].name.kind == 'L') {
            if (log_before == nullptr) log_before = e[i].name.stamp;
            take = strcmp(e[i].name.stamp, log_before) == 0;
        }
        if (!take) continue;
        if (prev == nullptr || !same_backup(e[i], *prev)) backups++;
        prev = &e[i];
        if (backups > max_backups) {
            snprintf(why, why_cap,
                     "%s holds more than %zu backups from the full backup of %s on; a plan reads "
                     "at most %zu",
                     folder, max_backups, full->name.stamp, max_backups);
            free(e);
            *npicked = 0;
            return -1;
        }
        picked[(*npicked)++] = e[i].index;
    }
    free(e);
    return 0;
}
