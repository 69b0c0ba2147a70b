// The s3 target: its members and rules, the object names, the stripes for
// a database's size, and the credential statement (s3_target.h). Every text
// that reaches T-SQL goes through escape_bracket or escape_quote; the object
// names hold only characters that need no escaping in a URL. No I/O.
#include "sqlkeep/s3_target.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "sqlkeep/codes.h"
#include "sqlkeep/config.h"
#include "sqlkeep/escape.h"

namespace {

bool is_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_alnum_lower(c) || (c >= 'A' && c <= 'Z'); }

// printable ASCII without the space
bool printable(const char *s) {
    for (; *s; s++)
        if (*s <= ' ' || *s > '~') return false;
    return true;
}

// https://HOST[:PORT][/]: a host of letters, digits, '.', '-' (or [IPv6]),
// a port of 1 to 65535.
bool good_endpoint(const char *e) {
    if (strncasecmp(e, "https://", 8) != 0) return false;
    const char *p = e + 8, *host = p;
    if (*p == '[') {
        p++;
        while (*p && *p != ']') {
            if (!(is_alnum(*p) || *p == ':' || *p == '.')) return false;
            p++;
        }
        if (*p++ != ']' || p - host < 4) return false;
    } else {
        while (is_alnum(*p) || *p == '.' || *p == '-') p++;
        if (p == host) return false;
    }
    if (*p == ':') {
        p++;
        long port = 0;
        const char *d = p;
        while (*p >= '0' && *p <= '9' && port <= 65535) port = port * 10 + (*p++ - '0');
        if (p == d || p - d > 5 || port < 1 || port > 65535) return false;
    }
    if (*p == '/') p++;
    return *p == '\0';
}

// S3's bucket names: 3 to 63 of [a-z0-9.-], a letter or digit at each end.
bool good_bucket(const char *b) {
    size_t n = strlen(b);
    if (n < 3 || n > 63 || !is_alnum_lower(b[0]) || !is_alnum_lower(b[n - 1])) return false;
    for (size_t i = 0; i < n; i++)
        if (!is_alnum_lower(b[i]) && b[i] != '.' && b[i] != '-') return false;
    return true;
}

// Folders of [A-Za-z0-9._-] separated by single '/', none of them "." or "..".
bool good_prefix(const char *p) {
    size_t n = strlen(p);
    if (n == 0) return true;
    if (p[0] == '/' || p[n - 1] == '/') return false;
    const char *seg = p;
    for (size_t i = 0; i <= n; i++) {
        if (p[i] == '/' || p[i] == '\0') {
            size_t len = static_cast<size_t>(p + i - seg);
            if (len == 0 || (len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.'))
                return false;
            seg = p + i + 1;
        } else if (!is_alnum(p[i]) && p[i] != '.' && p[i] != '_' && p[i] != '-') {
            return false;
        }
    }
    return true;
}

bool good_region(const char *r) {
    for (; *r; r++)
        if (!is_alnum_lower(*r) && *r != '-') return false;
    return true;
}

// HOST[:PORT] of the endpoint (without scheme and trailing '/').
void host_port(const s3_target *t, char *out, size_t cap) {
    snprintf(out, cap, "%s", t->endpoint + 8);
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '/') out[n - 1] = '\0';
}

// A name as an object-key component: [A-Za-z0-9._-], others '_'.
void key_part(const char *s, char *out, size_t cap) {
    size_t n = 0;
    for (; *s && n + 1 < cap; s++) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // one '_' per UTF-8 character
        out[n++] = is_alnum(static_cast<char>(c)) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_';
    }
    out[n] = '\0';
    // "." and ".." are no names of a folder.
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) memset(out, '_', strlen(out));
}

}  // namespace

int s3_take_member(s3_target *t, const char *key, const char *value, int is_string, int cut, const char **why) {
    static thread_local char text[128];
    const struct {
        const char *key;
        char *dst;
        size_t cap;
    } members[] = {
        {"endpoint", t->endpoint, sizeof t->endpoint},
        {"bucket", t->bucket, sizeof t->bucket},
        {"prefix", t->prefix, sizeof t->prefix},
        {"access_key", t->access_key, sizeof t->access_key},
        {"secret_key", t->secret_key, sizeof t->secret_key},
        {"secret_key_file", t->secret_key_file, sizeof t->secret_key_file},
        {"region", t->region, sizeof t->region},
        {"ca_file", t->ca_file, sizeof t->ca_file},
    };
    for (const auto &m : members) {
        if (strcmp(key, m.key) != 0) continue;
        if (!is_string) {
            snprintf(text, sizeof text, "invalid s3 %s", m.key);
            *why = text;
            return -1;
        }
        if (cut || strlen(value) >= m.cap) {
            snprintf(text, sizeof text, "s3 %s too long", m.key);
            *why = text;
            return -1;
        }
        memcpy(m.dst, value, strlen(value) + 1);
        return 0;
    }
    *why = "unknown s3 member";
    return -1;
}

const char *s3_refusal(const backup_config *cfg, int32_t *code) {
    const s3_target *t = &cfg->s3;
    *code = 0;
    if (!t->given) return nullptr;
    *code = SK_E_INVALID_VALUE;
    if (t->refused[0] != '\0') return t->refused;
    *code = SK_E_REQUIRED;
    if (t->endpoint[0] == '\0') return "s3 endpoint required";
    if (t->bucket[0] == '\0') return "s3 bucket required";
    if (t->access_key[0] == '\0') return "s3 access_key required";
    if (t->secret_key[0] == '\0' && t->secret_key_file[0] == '\0') return "s3 secret_key or secret_key_file required";
    *code = SK_E_INVALID_VALUE;
    if (!good_endpoint(t->endpoint)) return "invalid s3 endpoint (https://HOST[:PORT])";
    if (!good_bucket(t->bucket)) return "invalid s3 bucket";
    if (!good_prefix(t->prefix)) return "invalid s3 prefix";
    // SQL Server splits the secret at its first colon: the key has none.
    if (!printable(t->access_key) || strchr(t->access_key, ':') != nullptr) return "invalid s3 access_key";
    if (t->secret_key[0] != '\0' && !printable(t->secret_key)) return "invalid s3 secret_key";
    if (!good_region(t->region)) return "invalid s3 region";
    *code = SK_E_OPTIONS_CONFLICT;
    if (t->secret_key[0] != '\0' && t->secret_key_file[0] != '\0')
        return "s3 secret_key and secret_key_file exclude each other";
    if (cfg->stripe_count > 0) return "s3 excludes out_path";
    if (cfg->credential[0] != '\0') return "s3 excludes credential";
    // The secret travels inside a batch: only a session wholly inside TLS may carry it.
    if (cfg->encrypt != TDS_ENCRYPT_MANDATORY && cfg->encrypt != TDS_ENCRYPT_STRICT)
        return "s3 needs encrypt \"mandatory\" or \"strict\": its secret travels in a batch";
    *code = 0;
    return nullptr;
}

int s3_layout(int64_t data_bytes, int32_t max_stripes, int32_t *stripes, int32_t *max_transfer) {
    // What one URL holds in parts of mts bytes, a tenth kept free.
    auto holds = [](int64_t mts) { return S3_MAX_PARTS * mts / 10 * 9; };
    if (data_bytes < 0) data_bytes = 0;
    *stripes = 1;
    *max_transfer = S3_DEFAULT_TRANSFER;
    if (data_bytes <= holds(S3_DEFAULT_TRANSFER)) return 0;
    if (data_bytes <= holds(S3_MAX_TRANSFER)) {
        // The smallest multiple of 64 KiB that is enough.
        const int64_t need = (data_bytes * 10 / 9 + S3_MAX_PARTS - 1) / S3_MAX_PARTS;
        int64_t mts = (need + 65535) / 65536 * 65536;
        *max_transfer = static_cast<int32_t>(mts < S3_MAX_TRANSFER ? mts : S3_MAX_TRANSFER);
        return 0;
    }
    const int64_t n = (data_bytes + holds(S3_MAX_TRANSFER) - 1) / holds(S3_MAX_TRANSFER);
    if (n > max_stripes) return -1;
    *stripes = static_cast<int32_t>(n);
    *max_transfer = S3_MAX_TRANSFER;
    return 0;
}

int s3_urls(const s3_target *t, const char *server, const char *database, int32_t backup_type,
            const char *utc_stamp, int32_t stripes, char *paths, size_t cap) {
    static constexpr const char *types[] = {"FULL", "DIFF", "LOG"};
    const char *type = types[backup_type >= 0 && backup_type <= 2 ? backup_type : 0];
    char hp[S3_ENDPOINT_CAP], srv[256], db[512];
    host_port(t, hp, sizeof hp);
    key_part(server, srv, sizeof srv);
    key_part(database, db, sizeof db);
    size_t used = 0;
    for (int32_t k = 1; k <= stripes; k++) {
        char url[1024], part[32] = "";
        if (stripes > 1) snprintf(part, sizeof part, "_%dof%d", k, stripes);
        int n = snprintf(url, sizeof url, "s3://%s/%s/%s%s%s/%s/%s/%s_%s_%s%s.bak", hp, t->bucket, t->prefix,
                         t->prefix[0] ? "/" : "", srv, db, type, db, type, utc_stamp, part);
        if (n < 0 || static_cast<size_t>(n) > S3_URL_MAX || used + static_cast<size_t>(n) + 1 > cap) return -1;
        memcpy(paths + used, url, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n) + 1;
    }
    return 0;
}

int s3_database_folder(const s3_target *t, const char *server, const char *database, char *out, size_t cap) {
    char srv[256], db[512];
    key_part(server, srv, sizeof srv);
    key_part(database, db, sizeof db);
    int n = snprintf(out, cap, "%s%s%s/%s/", t->prefix, t->prefix[0] ? "/" : "", srv, db);
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : 0;
}

int s3_object_url(const s3_target *t, const char *key, char *out, size_t cap) {
    char hp[S3_ENDPOINT_CAP];
    host_port(t, hp, sizeof hp);
    int n = snprintf(out, cap, "s3://%s/%s/%s", hp, t->bucket, key);
    return n < 0 || static_cast<size_t>(n) > S3_URL_MAX || static_cast<size_t>(n) >= cap ? -1 : 0;
}

void s3_credential_name(const s3_target *t, char *out, size_t cap) {
    char hp[S3_ENDPOINT_CAP];
    host_port(t, hp, sizeof hp);
    snprintf(out, cap, "s3://%s/%s", hp, t->bucket);
}

int s3_credential_sql(const s3_target *t, const char *secret, int exists, char *out, size_t cap) {
    char name[S3_ENDPOINT_CAP + S3_BUCKET_CAP + 8], qname[2 * sizeof name];
    char both[2 * S3_KEY_CAP + 2], qboth[2 * sizeof both];
    s3_credential_name(t, name, sizeof name);
    escape_bracket(name, qname, sizeof qname);
    snprintf(both, sizeof both, "%s:%s", t->access_key, secret);
    escape_quote(both, qboth, sizeof qboth);
    explicit_bzero(both, sizeof both);
    int n = snprintf(out, cap, "%s CREDENTIAL [%s] WITH IDENTITY = N'S3 Access Key', SECRET = N'%s'",
                     exists ? "ALTER" : "CREATE", qname, qboth);
    explicit_bzero(qboth, sizeof qboth);
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : 0;
}
