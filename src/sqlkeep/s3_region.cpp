// The bucket's region as a WITH option of the server's statements (s3_region.h).
#include "sqlkeep/s3_region.h"

#include <cstdio>
#include <cstring>

#include "sqlkeep/s3_target.h"

namespace {

// The s3 key's own rule for a region, checked again here: the text goes
// between double quotes of a JSON text that stands between single quotes
// of a T-SQL literal, so a quote, backslash or anything else could end one
// of them.
bool plain_region(const char *r) {
    for (; *r; r++)
        if (!((*r >= 'a' && *r <= 'z') || (*r >= '0' && *r <= '9') || *r == '-')) return false;
    return true;
}

}  // namespace

int s3_region_option(const s3_target *t, int restore, char *out, size_t cap) {
    if (cap == 0) return -1;
    out[0] = '\0';
    if (!t->given || t->region[0] == '\0') return 0;
    if (!plain_region(t->region)) return -1;
    const int n = snprintf(out, cap, "%s = '{\"s3\": {\"region\":\"%s\"}}'",
                           restore ? "RESTORE_OPTIONS" : "BACKUP_OPTIONS", t->region);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int s3_add_restore_option(const s3_target *t, int has_with, char *sql, size_t cap) {
    char option[S3_REGION_CAP + 48];
    if (s3_region_option(t, 1, option, sizeof option) < 0) return -1;
    if (option[0] == '\0') return 0;
    const size_t len = strnlen(sql, cap);
    if (len >= cap) return -1;  // not a terminated statement
    const int n = snprintf(sql + len, cap - len, "%s%s", has_with ? ", " : " WITH ", option);
    if (n < 0 || static_cast<size_t>(n) >= cap - len) {
        sql[len] = '\0';
        return -1;
    }
    return 0;
}
