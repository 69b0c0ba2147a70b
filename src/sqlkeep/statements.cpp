// The backup's T-SQL: the edition check's reading, the backup statement and
// the verification, from the configuration and the option table. All
// formatting is bounded; a statement that does not fit is reported, never
// sent cut.
#include "sqlkeep/statements.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlkeep/api.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/options.h"
#include "sqlkeep/s3_region.h"
#include "sqlkeep/s3_target.h"

namespace {

constexpr size_t NAME_SQL_CAP = 2 * SYSNAME_CAP;
constexpr size_t TEXT_SQL_CAP = 2 * DESCRIPTION_CAP;
constexpr size_t PATH_SQL_CAP = 2 * PATH_CAP;

// A statement under construction in a caller's buffer; `full` once
// something did not fit.
struct sql_text {
    char *out;
    size_t cap;
    size_t len = 0;
    bool full = false;

    void raw(const char *text, size_t n) {
        if (full) return;
        if (n >= cap - len) {
            full = true;
            return;
        }
        memcpy(out + len, text, n);
        len += n;
        out[len] = '\0';
    }
    void add(const char *text) { raw(text, strlen(text)); }
    // A fragment of the option table with its one %s (or %d) replaced by value.
    void add(const char *fragment, const char *value) {
        const char *mark = strchr(fragment, '%');
        if (mark == nullptr || (mark[1] != 's' && mark[1] != 'd')) {
            add(fragment);
            return;
        }
        raw(fragment, static_cast<size_t>(mark - fragment));
        add(value);
        add(mark + 2);
    }
};

const int32_t *int_field(const backup_config *cfg, const backup_option *o) {
    return reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(cfg) + o->offset);
}

const char *text_field(const backup_config *cfg, const backup_option *o) {
    return reinterpret_cast<const char *>(cfg) + o->offset;
}

// The text of a row's value inside its quotes: doubled quotes (OPT_TEXT) or
// doubled closing brackets (OPT_NAME).
void escaped(const backup_option *o, const char *value, char *out, size_t cap) {
    if (o->kind == OPT_NAME)
        escape_bracket(value, out, cap);
    else
        escape_quote(value, out, cap);
}

// TO DISK = N'a', DISK = N'b' / FROM URL = N'...': every stripe.
void add_devices(sql_text &s, const backup_config *cfg) {
    const char *p = cfg->paths;
    for (int k = 0; k < cfg->stripe_count; k++, p += strlen(p) + 1) {
        char path[PATH_SQL_CAP];
        escape_quote(p, path, sizeof path);
        if (k > 0) s.add(", ");
        s.add(cfg->url ? "URL = N'%s'" : "DISK = N'%s'", path);
    }
}

// The ENCRYPTION clause: algorithm and the certificate or asymmetric key.
void add_encryption(sql_text &s, const backup_config *cfg) {
    const backup_option *alg = backup_option_named("encryption_algorithm");
    char name[NAME_SQL_CAP];
    const int certificate = cfg->encryption_certificate[0] != '\0';
    escape_bracket(certificate ? cfg->encryption_certificate : cfg->encryption_asymmetric_key, name,
                   sizeof name);
    s.add(", ENCRYPTION (ALGORITHM = %s", alg->words[cfg->encryption_algorithm]);  // a word of the table
    s.add(certificate ? ", SERVER CERTIFICATE = [%s])" : ", SERVER ASYMMETRIC KEY = [%s])", name);
}

// The generic WITH fragment of a row for the statement (with) or the
// verification (verify_with), when its value asks for one.
void add_fragment(sql_text &s, const backup_config *cfg, const backup_option *o, bool verify) {
    switch (o->kind) {
        case OPT_SWITCH: {
            int32_t v = *int_field(cfg, o);
            const char *f = verify ? (v ? o->verify_with : nullptr) : o->with[v ? 1 : 0];
            if (f != nullptr) s.add(f);
            return;
        }
        case OPT_CHOICE: {
            if (verify) return;
            int32_t v = *int_field(cfg, o);
            if (v >= 0 && v < OPT_WORDS && o->with[v] != nullptr) s.add(o->with[v]);
            return;
        }
        case OPT_COUNT: {
            int32_t v = *int_field(cfg, o);
            const char *f = verify ? o->verify_with : o->with[0];
            char num[16];
            snprintf(num, sizeof num, "%d", v);
            if (v != 0 && f != nullptr) s.add(f, num);
            return;
        }
        case OPT_TEXT:
        case OPT_NAME: {
            const char *value = text_field(cfg, o);
            const char *f = verify ? o->verify_with : o->with[0];
            if (value[0] == '\0' || f == nullptr) return;
            char text[TEXT_SQL_CAP];
            escaped(o, value, text, sizeof text);
            s.add(f, text);
            return;
        }
        case OPT_PATHS: return;
    }
}

int contains(const char *hay, const char *needle) { return strstr(hay, needle) != nullptr; }

}  // namespace

void read_edition(const tds_row *row, int rows, server_edition *out) {
    memset(out, 0, sizeof *out);
    if (rows <= 0) return;
    if (!row->is_null[0]) out->engine = atoi(row->cells[0]);
    if (!row->is_null[1]) copy_cut(out->edition, sizeof out->edition, row->cells[1]);
    if (!row->is_null[2]) out->major = atoi(row->cells[2]);
}

const char *check_server(const backup_config *cfg, const server_edition *ed, int *compress, char *why,
                         size_t cap) {
    // Express and Web cannot compress, nor could any edition before 2008;
    // -1: the server did not say.
    int can = -1;
    const char *word = ed->edition;
    if (ed->engine == ENGINE_EXPRESS || contains(ed->edition, "Express")) {
        can = 0;
        word = "Express";
    } else if (contains(ed->edition, "Web")) {
        can = 0;
        word = "Web";
    } else if (ed->major > 0 && ed->major < 10) {
        can = 0;
    } else if (ed->engine > 0) {
        can = 1;
    }
    if (ed->engine == ENGINE_MANAGED_INSTANCE && (!cfg->url || !cfg->copy_only)) {
        snprintf(why, cap, "this server (Azure SQL Managed Instance) backs up only to URL with copy_only");
        return why;
    }
    switch (cfg->compression) {
        case COMPRESSION_ON:
            if (can == 0) {
                snprintf(why, cap,
                         "this server's edition (%s) cannot compress backups; set compression to false or auto",
                         word);
                return why;
            }
            *compress = 1;
            break;
        case COMPRESSION_OFF: *compress = 0; break;
        default: *compress = can == 1 ? 1 : -1; break;
    }
    return nullptr;
}

int build_backup_sql(const backup_config *cfg, int compress, char *out, size_t cap) {
    sql_text s{out, cap};
    if (cap > 0) out[0] = '\0';
    char name[NAME_SQL_CAP];
    escape_bracket(cfg->database, name, sizeof name);
    s.add(cfg->backup_type == BACKUP_LOG ? "BACKUP LOG [%s] TO " : "BACKUP DATABASE [%s] TO ", name);
    add_devices(s, cfg);
    s.add(cfg->backup_type == BACKUP_DIFFERENTIAL ? " WITH DIFFERENTIAL, STATS = 5" : " WITH STATS = 5");
    for (const backup_option &o : BACKUP_OPTIONS) {
        if (strcmp(o.key, "compression") == 0) {
            if (compress >= 0) s.add(compress ? ", COMPRESSION" : ", NO_COMPRESSION");
        } else if (strcmp(o.key, "encryption_algorithm") == 0) {
            if (cfg->encryption_algorithm != 0) add_encryption(s, cfg);
        } else {
            add_fragment(s, cfg, &o, false);
        }
    }
    // The bucket's region, without which the server signs for us-east-1.
    char region[S3_REGION_CAP + 48];
    if (s3_region_option(&cfg->s3, 0, region, sizeof region) < 0) return -1;
    if (region[0] != '\0') s.add(", %s", region);
    return s.full ? -1 : 0;
}

int build_verify_sql(const backup_config *cfg, int32_t backup_set, char *out, size_t cap) {
    sql_text s{out, cap};
    if (cap > 0) out[0] = '\0';
    s.add("RESTORE VERIFYONLY FROM ");
    add_devices(s, cfg);
    // Without FILE the server checks the first set of the file, which is an
    // older backup when this one was appended.
    char with[SQL_CAP / 4];
    with[0] = '\0';
    sql_text w{with, sizeof with};
    if (backup_set > 1) {
        char num[16];
        snprintf(num, sizeof num, "%d", backup_set);
        w.add(", FILE = %s", num);
    }
    for (const backup_option &o : BACKUP_OPTIONS) add_fragment(w, cfg, &o, true);
    char region[S3_REGION_CAP + 48];
    if (s3_region_option(&cfg->s3, 1, region, sizeof region) < 0) return -1;
    if (region[0] != '\0') w.add(", %s", region);
    if (w.len > 0) s.add(" WITH %s", with + 2);  // without the first ", "
    return s.full || w.full ? -1 : 0;
}
