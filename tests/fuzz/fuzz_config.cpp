// The configuration parser over any text: accepted or not, every text field
// of the record is terminated within its capacity and is valid UTF-8, and
// json_escape of any field stays within its bound; the port is never outside
// 0 to 65535. The restore keys of an accepted text: every text field and
// path terminated and valid UTF-8, the counts within their arrays.
#include <cstring>
#include <string>

#include "sqlkeep/config.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/restore.h"
#include "sqlkeep/statements.h"

namespace {

template <size_t N>
void check_field(const char (&field)[N]) {
    size_t n = strnlen(field, N);
    if (n >= N) __builtin_trap();
    if (!utf8_valid(field, n)) __builtin_trap();
    char escaped[64];
    memset(escaped, 0x7F, sizeof escaped);
    json_escape(field, escaped, sizeof escaped - 8);
    if (strnlen(escaped, sizeof escaped) >= sizeof escaped - 8) __builtin_trap();
    if (escaped[sizeof escaped - 8] != 0x7F) __builtin_trap();  // nothing past the bound
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);  // terminated at the first NUL
    backup_config cfg;
    int rc = parse_config(text.c_str(), &cfg);
    if (rc != 0 && rc != -1) __builtin_trap();
    check_field(cfg.host);
    check_field(cfg.user);
    check_field(cfg.password);
    check_field(cfg.database);
    check_field(cfg.out_path);
    check_field(cfg.name);
    check_field(cfg.description);
    check_field(cfg.credential);
    check_field(cfg.encryption_certificate);
    check_field(cfg.encryption_asymmetric_key);
    check_field(cfg.refused);
    // The stripes: stripe_count terminated paths inside the buffer, and
    // statements that fit or are refused whole.
    if (cfg.stripe_count < 0 || cfg.stripe_count > MAX_STRIPES) __builtin_trap();
    size_t at = 0;
    for (int k = 0; k < cfg.stripe_count; k++) {
        size_t n = strnlen(cfg.paths + at, sizeof cfg.paths - at);
        if (at + n >= sizeof cfg.paths) __builtin_trap();
        at += n + 1;
    }
    if (rc == 0 && cfg.refused[0] == '\0') {
        static char sql[SQL_CAP];
        if (build_backup_sql(&cfg, 1, sql, sizeof sql) != 0) __builtin_trap();
        if (build_verify_sql(&cfg, 2, sql, sizeof sql) != 0) __builtin_trap();
    }
    if (rc == -1 && (strcmp(cfg.host, "127.0.0.1") != 0 || cfg.port != 1433)) __builtin_trap();
    if (cfg.port < 0 || cfg.port > 65535) __builtin_trap();  // 0 stands for "invalid port"
    if (rc == 0) {
        static restore_config r;
        if (parse_restore_config(text.c_str(), &r) != 0) __builtin_trap();  // the text is one object
        check_field(r.source_database);
        check_field(r.data_folder);
        check_field(r.log_folder);
        check_field(r.standby_file);
        check_field(r.scratch_database);
        check_field(r.refused);
        check_field(r.stop.value);
        if (r.nmoves < 0 || r.nmoves > RESTORE_MAX_MOVES || r.nfrom < 0 || r.nfrom > RESTORE_MAX_FROM) __builtin_trap();
        for (int k = 0; k < r.nmoves; k++) {
            check_field(r.moves[k].logical);
            check_field(r.moves[k].path);
        }
        size_t from_at = 0;
        for (int k = 0; k < r.nfrom; k++) {
            size_t n = strnlen(r.from + from_at, sizeof r.from - from_at);
            if (from_at + n >= sizeof r.from || !utf8_valid(r.from + from_at, n)) __builtin_trap();
            from_at += n + 1;
        }
        if (r.stop.kind == plan_stop::AT_LSN && !lsn_valid(r.stop.value)) __builtin_trap();
    }
    return 0;
}
