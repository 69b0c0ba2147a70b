// The statement dispatcher of the simulated SQL Server: one table from
// statement shapes to the members that answer them, the session SET options
// that real clients send, and for everything else the error a real server
// gives (102, 137, 195, 207, 208, 2812, 4104) or, for a well-formed statement
// the simulation does not cover, error 50000 saying so. Nothing is answered
// with an empty success. Builds plans only.
#include <cctype>
#include <cstdio>

#include "batch.h"
#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

// The statements the simulator answers. A row is a shape, written as T-SQL,
// and the member of sim that answers it. Matching goes token by token: words
// and names without case (a bracketed [name] matches the word), strings and
// numbers exactly (N'x' and 'x' alike), white space and comments ignored, an
// optional ';' at the end. A '?' in a shape matches one literal or name (the
// handler finds them in statement::holes, in order); a shape ending in '...'
// matches any rest, which its handler parses itself (answering 102 where it
// cannot). Rows are tried in order and the first match answers; a statement
// no row matches gets the error a real server would give.
//
// To simulate another statement: add a row in its group below, and its
// handler, a member `plan NAME(const statement &)` declared in sim.h in the
// same group. The handler answers from the sim's state (holding mu_ where it
// reads or changes what connections share) with a real server's column
// types, messages and DONE status, and calls not_simulated(st) for forms of
// its shape it does not cover.
const std::vector<statement_row> &sim::statement_table() {
    static const std::vector<statement_row> rows = {
        // The connection test's version query and the database listing.
        {"SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
         "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))",
         &sim::version_answer},
        {"SELECT @@VERSION", &sim::at_version_answer},
        {"SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM "
         "sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE "
         "d.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name",
         &sim::listing_answer},
        {"SELECT ?", &sim::select_int_answer},
        // Backups and their verification.
        {"BACKUP DATABASE ...", &sim::backup_answer},
        {"RESTORE VERIFYONLY ...", &sim::verify_answer},
        {"RESTORE HEADERONLY ...", &sim::headeronly_answer},
        {"RESTORE FILELISTONLY ...", &sim::filelistonly_answer},
        {"RESTORE LABELONLY ...", &sim::labelonly_answer},
        {"RESTORE DATABASE ...", &sim::restore_answer},
        {"RESTORE LOG ...", &sim::restore_answer},
        {"DBCC CHECKDB ...", &sim::checkdb_answer},
        {"DROP DATABASE ...", &sim::drop_database_answer},
        {"ALTER DATABASE ...", &sim::alter_database_answer},
        {"SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS NVARCHAR(260)), "
         "CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS NVARCHAR(260))",
         &sim::default_paths_answer},
        // Backup kinds (differential, log, checksum, stripes, URL, encryption):
        // the edition check before a backup, and the log backup (the
        // differential, checksum, stripe, URL and encryption options are
        // parsed by backup_answer, the chain is kept by kinds.cpp).
        {"SELECT CAST(SERVERPROPERTY('EngineEdition') AS INT), "
         "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)), "
         "CAST(SERVERPROPERTY('ProductMajorVersion') AS NVARCHAR(32))",
         &sim::edition_answer},
        {"BACKUP LOG ...", &sim::backup_answer},
        // Credentials (credentials.cpp).
        {"CREATE CREDENTIAL ...", &sim::create_credential_answer},
        {"ALTER CREDENTIAL ...", &sim::alter_credential_answer},
        {"DROP CREDENTIAL ...", &sim::drop_credential_answer},

        // msdb history and listings:
        {"SELECT d.name, d.state_desc, d.is_read_only FROM sys.databases d WHERE d.database_id > 4 "
         "AND d.state = 0",
         &sim::database_state_answer},
        {"SELECT d.name, sys.fn_hadr_backup_is_preferred_replica(d.name) FROM sys.databases d "
         "WHERE d.database_id > 4 AND d.state = 0",
         &sim::preferred_replicas_answer},
        {"SELECT sys.fn_hadr_backup_is_preferred_replica(?)", &sim::preferred_replica_answer},
        // Any SELECT over msdb.dbo.backupset (other SELECTs go on to unmatched).
        {"SELECT ...", &sim::history_select_answer},

        // Old backup files deleted after a backup (xp_delete.cpp).
        {"EXECUTE master.dbo.xp_delete_file ...", &sim::xp_delete_answer},
        {"EXEC master.dbo.xp_delete_file ...", &sim::xp_delete_answer},
        {"EXECUTE master.sys.xp_delete_file ...", &sim::xp_delete_answer},
        {"EXEC master.sys.xp_delete_file ...", &sim::xp_delete_answer},

        // Transactions (transactions.cpp).
        {"BEGIN TRAN ...", &sim::transaction_answer},
        {"BEGIN TRANSACTION ...", &sim::transaction_answer},
        {"BEGIN DISTRIBUTED ...", &sim::transaction_answer},
        {"COMMIT ...", &sim::transaction_answer},
        {"ROLLBACK ...", &sim::transaction_answer},
        {"SAVE ...", &sim::transaction_answer},

    };
    return rows;
}

namespace {

// ---------------------------------------------------------------- shapes

bool is_name(const tsql_token &t) {
    return t.k == tsql_token::word || t.k == tsql_token::quoted_ident;
}

bool is_punct(const tsql_token &t, char c) {
    return t.k == tsql_token::punct && t.text.size() == 1 && t.text[0] == c;
}

// Whether tokens t (from index 0) have the shape; fills holes.
bool shape_matches(const std::vector<tsql_token> &shape, const std::vector<tsql_token> &t,
                   std::vector<tsql_token> &holes) {
    holes.clear();
    size_t n = shape.size() - 1;  // without the end token
    bool rest = n >= 3 && is_punct(shape[n - 1], '.') && is_punct(shape[n - 2], '.') &&
                is_punct(shape[n - 3], '.');
    if (rest) n -= 3;
    size_t i = 0;
    for (size_t k = 0; k < n; k++, i++) {
        const tsql_token &s = shape[k], &x = t[i];
        if (x.k == tsql_token::end) return false;
        if (is_punct(s, '?')) {
            if (x.k == tsql_token::punct) return false;
            holes.push_back(x);
        } else if (s.k == tsql_token::word) {
            if (!is_name(x) || !iequals(s.text, x.text)) return false;
        } else if (s.k != x.k || s.text != x.text) {
            return false;
        }
    }
    if (rest) return true;
    if (is_punct(t[i], ';')) i++;
    return t[i].k == tsql_token::end;
}

// ---------------------------------------------------------------- session settings

// The SET options a session may give, as tsql, tedious and other clients
// send them after the login. They change nothing in the simulation.
enum class set_arg { on_off, number, language, date_format, isolation };
struct set_option {
    const char *name;
    set_arg arg;
};
constexpr set_option set_options[] = {
    {"ANSI_DEFAULTS", set_arg::on_off},
    {"ANSI_NULL_DFLT_OFF", set_arg::on_off},
    {"ANSI_NULL_DFLT_ON", set_arg::on_off},
    {"ANSI_NULLS", set_arg::on_off},
    {"ANSI_PADDING", set_arg::on_off},
    {"ANSI_WARNINGS", set_arg::on_off},
    {"ARITHABORT", set_arg::on_off},
    {"ARITHIGNORE", set_arg::on_off},
    {"CONCAT_NULL_YIELDS_NULL", set_arg::on_off},
    {"CURSOR_CLOSE_ON_COMMIT", set_arg::on_off},
    {"IMPLICIT_TRANSACTIONS", set_arg::on_off},
    {"NOCOUNT", set_arg::on_off},
    {"NUMERIC_ROUNDABORT", set_arg::on_off},
    {"QUOTED_IDENTIFIER", set_arg::on_off},
    {"XACT_ABORT", set_arg::on_off},
    {"DATEFIRST", set_arg::number},
    {"LOCK_TIMEOUT", set_arg::number},
    {"TEXTSIZE", set_arg::number},
    {"LANGUAGE", set_arg::language},
    {"DATEFORMAT", set_arg::date_format},
    {"TRANSACTION", set_arg::isolation},
};

const set_option *find_set_option(const tsql_token &t) {
    if (t.k != tsql_token::word) return nullptr;
    for (const set_option &o : set_options)
        if (iequals(o.name, t.text)) return &o;
    return nullptr;
}

// One SET statement at c (on the word SET). True when it is one of the
// accepted settings (c then past it, language set for SET LANGUAGE); false
// with the real server's error in why.
bool session_setting(cursor &c, bool &language, std::vector<uint8_t> &why) {
    c.word("SET");
    const tsql_token &opt = c.cur();
    if (opt.k == tsql_token::word && !opt.text.empty() && opt.text[0] == '@') {
        why = error(137, "Must declare the scalar variable \"" + opt.text + "\".", 15, 2);
        return false;
    }
    const set_option *o = find_set_option(opt);
    if (!o) {
        if (is_name(opt)) {
            why = error(195, "'" + opt.text + "' is not a recognized SET option.", 15, 1);
        } else {
            why = syntax_error(c.near());
        }
        return false;
    }
    c.i++;
    auto bad = [&] {
        why = syntax_error(c.near());
        return false;
    };
    switch (o->arg) {
        case set_arg::on_off:
            // SET ANSI_NULLS, QUOTED_IDENTIFIER ON: a list of switches, one value.
            while (c.punct(',')) {
                const set_option *more = find_set_option(c.cur());
                if (!more || more->arg != set_arg::on_off) return bad();
                c.i++;
            }
            if (!c.word("ON") && !c.word("OFF")) return bad();
            return true;
        case set_arg::number:
            // A whole number (TEXTSIZE 2147483647, LOCK_TIMEOUT -1).
            c.punct('-');
            if (c.cur().k != tsql_token::number || c.cur().text.find('.') != std::string::npos)
                return bad();
            c.i++;
            return true;
        case set_arg::language: {
            std::string lang;
            if (!c.name(lang) && !c.string(lang)) return bad();
            if (!iequals(lang, "us_english") && !iequals(lang, "english")) {
                why = error(50000, "Only the language us_english is simulated.", 16, 1);
                return false;
            }
            language = true;
            return true;
        }
        case set_arg::date_format: {
            std::string f;
            if (!c.name(f) && !c.string(f)) return bad();
            for (const char *ok : {"mdy", "dmy", "ymd", "ydm", "myd", "dym"})
                if (iequals(f, ok)) return true;
            why = error(2741, "SET DATEFORMAT date order '" + f + "' is invalid.", 16, 1);
            return false;
        }
        case set_arg::isolation:
            if (!c.word("ISOLATION") || !c.word("LEVEL")) return bad();
            if (c.word("READ")) {
                if (c.word("COMMITTED") || c.word("UNCOMMITTED")) return true;
                return bad();
            }
            if (c.word("REPEATABLE")) return c.word("READ") || bad();
            if (c.word("SNAPSHOT") || c.word("SERIALIZABLE")) return true;
            return bad();
    }
    return bad();
}

// ---------------------------------------------------------------- what a real server says

// T-SQL's reserved words, the type names and the few other words that stand
// where a column name could: none of them is taken for a column.
bool keyword(const std::string &w) {
    static const char *const words[] = {
        "add", "all", "alter", "and", "any", "as", "asc", "backup", "begin", "between", "break",
        "bulk", "by", "cascade", "case", "catch", "check", "checkpoint", "close", "coalesce",
        "collate", "column", "commit", "compute", "constraint", "continue", "convert", "create",
        "cross", "current", "current_timestamp", "current_user", "cursor", "database", "dbcc",
        "deallocate", "declare", "default", "delete", "deny", "desc", "disk", "distinct", "drop",
        "else", "end", "escape", "except", "exec", "execute", "exists", "fetch", "file", "for",
        "from", "full", "function", "goto", "grant", "group", "having", "if", "in", "index",
        "inner", "insert", "intersect", "into", "is", "join", "kill", "left", "like", "merge",
        "nolock", "not", "null", "nullif", "of", "off", "offset", "on", "only", "open", "option",
        "or", "order", "outer", "over", "percent", "pivot", "print", "proc", "procedure",
        "raiserror", "readtext", "reconfigure", "restore", "return", "revert", "revoke", "right",
        "rollback", "rowcount", "rows", "save", "schema", "select", "session_user", "set",
        "setuser", "shutdown", "some", "system_user", "table", "textsize", "then", "throw", "ties",
        "to", "top", "tran", "transaction", "trigger", "truncate", "try", "union", "unique",
        "unpivot", "update", "use", "user", "values", "view", "waitfor", "when", "where", "while",
        "with", "writetext",
        // Types, as they stand in CONVERT(INT, ...) or DECLARE.
        "bigint", "binary", "bit", "char", "date", "datetime", "datetime2", "datetimeoffset",
        "decimal", "float", "int", "max", "money", "nchar", "numeric", "nvarchar", "real",
        "smallint", "sql_variant", "sysname", "time", "tinyint", "uniqueidentifier", "varbinary",
        "varchar"};
    const std::string l = lower(w);
    for (const char *k : words)
        if (l == k) return true;
    return false;
}

// The catalogue objects the simulation knows, with their columns (those a
// real server has; the simulated answers cover only the statements of the
// table above).
struct known_object {
    const char *key;  // sys.NAME (any database's sys schema) or msdb.dbo.NAME
    std::vector<const char *> columns;
};

const std::vector<known_object> &known_objects() {
    static const std::vector<known_object> objects = {
        {"sys.databases",
         {"name",
          "database_id",
          "source_database_id",
          "owner_sid",
          "create_date",
          "compatibility_level",
          "collation_name",
          "user_access",
          "user_access_desc",
          "is_read_only",
          "is_auto_close_on",
          "is_auto_shrink_on",
          "state",
          "state_desc",
          "is_in_standby",
          "is_cleanly_shutdown",
          "snapshot_isolation_state",
          "snapshot_isolation_state_desc",
          "is_read_committed_snapshot_on",
          "recovery_model",
          "recovery_model_desc",
          "page_verify_option",
          "page_verify_option_desc",
          "is_auto_create_stats_on",
          "is_auto_update_stats_on",
          "is_fulltext_enabled",
          "is_trustworthy_on",
          "is_published",
          "is_subscribed",
          "is_distributor",
          "log_reuse_wait",
          "log_reuse_wait_desc",
          "is_cdc_enabled",
          "is_encrypted",
          "replica_id",
          "group_database_id",
          "containment",
          "containment_desc",
          "target_recovery_time_in_seconds",
          "delayed_durability",
          "delayed_durability_desc",
          "is_accelerated_database_recovery_on"}},
        {"sys.master_files",
         {"database_id",
          "file_id",
          "file_guid",
          "type",
          "type_desc",
          "data_space_id",
          "name",
          "physical_name",
          "state",
          "state_desc",
          "size",
          "max_size",
          "growth",
          "is_media_read_only",
          "is_read_only",
          "is_sparse",
          "is_percent_growth",
          "is_name_reserved",
          "create_lsn",
          "drop_lsn",
          "read_only_lsn",
          "read_write_lsn",
          "differential_base_lsn",
          "differential_base_guid",
          "differential_base_time",
          "redo_start_lsn",
          "redo_target_lsn",
          "backup_lsn",
          "credential_id"}},
        {"msdb.dbo.backupset",
         {"backup_set_id",
          "backup_set_uuid",
          "media_set_id",
          "first_family_number",
          "first_media_number",
          "last_family_number",
          "last_media_number",
          "position",
          "expiration_date",
          "name",
          "description",
          "user_name",
          "software_major_version",
          "software_minor_version",
          "software_build_version",
          "first_lsn",
          "last_lsn",
          "checkpoint_lsn",
          "database_backup_lsn",
          "database_creation_date",
          "backup_start_date",
          "backup_finish_date",
          "type",
          "compatibility_level",
          "database_version",
          "backup_size",
          "database_name",
          "server_name",
          "machine_name",
          "flags",
          "collation_name",
          "is_password_protected",
          "recovery_model",
          "has_bulk_logged_data",
          "is_snapshot",
          "is_readonly",
          "is_single_user",
          "has_backup_checksums",
          "is_damaged",
          "begins_log_chain",
          "has_incomplete_metadata",
          "is_force_offline",
          "is_copy_only",
          "first_recovery_fork_guid",
          "last_recovery_fork_guid",
          "fork_point_lsn",
          "database_guid",
          "family_guid",
          "differential_base_lsn",
          "differential_base_guid",
          "compressed_backup_size",
          "key_algorithm",
          "encryptor_thumbprint",
          "encryptor_type"}},
        {"msdb.dbo.backupmediafamily",
         {"media_set_id", "family_sequence_number", "media_family_id", "media_count",
          "logical_device_name", "physical_device_name", "device_type", "physical_block_size",
          "mirror"}},
    };
    return objects;
}

// The known object that a multi-part name (as written, parts in order; an
// empty part for "msdb..x") names, or null.
const known_object *find_object(const std::vector<std::string> &parts) {
    std::string key;
    if (parts.size() == 2 && iequals(parts[0], "sys")) {
        key = "sys." + lower(parts[1]);
    } else if (parts.size() == 3 && iequals(parts[1], "sys")) {
        key = "sys." + lower(parts[2]);  // the catalogue views are the same from any database
    } else if (parts.size() == 3 && iequals(parts[0], "msdb") &&
               (parts[1].empty() || iequals(parts[1], "dbo"))) {
        key = "msdb.dbo." + lower(parts[2]);
    }
    for (const known_object &o : known_objects())
        if (key == o.key) return &o;
    return nullptr;
}

bool has_column(const known_object &o, const std::string &name) {
    for (const char *c : o.columns)
        if (iequals(c, name)) return true;
    return false;
}

// A multi-part name at t[i] (name, name.name, db..name): the parts, i past it.
std::vector<std::string> read_multipart(const std::vector<tsql_token> &t, size_t &i) {
    std::vector<std::string> parts;
    if (!is_name(t[i])) return parts;
    parts.push_back(t[i++].text);
    while (is_punct(t[i], '.')) {
        i++;
        if (is_punct(t[i], '.')) {
            parts.push_back("");
            continue;
        }
        if (!is_name(t[i])) break;
        parts.push_back(t[i++].text);
    }
    return parts;
}

std::string join_parts(const std::vector<std::string> &parts) {
    std::string s;
    for (size_t k = 0; k < parts.size(); k++) s += (k ? "." : "") + parts[k];
    return s;
}

// A table source of the statement: the object and the alias it goes by.
struct source {
    const known_object *object;
    std::string name, alias;  // name: the last part as written
};

// For a SELECT, INSERT, UPDATE or DELETE: 208 for an object the server does
// not have, 4104 for a qualifier that names no table of the statement, 207
// for a column that none of its tables has. Empty when every name resolves.
std::vector<uint8_t> name_errors(const std::vector<tsql_token> &t) {
    std::vector<bool> used(t.size(), false);  // tokens that are object names or aliases
    std::vector<source> sources;
    for (size_t i = 0; t[i].k != tsql_token::end; i++) {
        if (t[i].k != tsql_token::word) continue;
        const std::string w = lower(t[i].text);
        const bool first = i == 0;
        if (!(w == "from" || w == "join" || w == "into" || (first && w == "update") ||
              (w == "table" && i > 0 && iequals(t[i - 1].text, "truncate")) ||
              (first && w == "delete")))
            continue;
        size_t j = i + 1;
        if (w == "delete" && t[j].k == tsql_token::word && iequals(t[j].text, "from")) continue;
        // One source, or a comma list of them (FROM a x, b y).
        for (;;) {
            if (!is_name(t[j]) ||
                (t[j].k == tsql_token::word && (t[j].text[0] == '@' || keyword(t[j].text))))
                break;  // a derived table, a table variable or a clause follows
            size_t start = j;
            std::vector<std::string> parts = read_multipart(t, j);
            for (size_t k = start; k < j; k++) used[k] = true;
            const known_object *o = find_object(parts);
            if (!o) return error(208, "Invalid object name '" + join_parts(parts) + "'.", 16, 1);
            source s{o, parts.back(), ""};
            if (t[j].k == tsql_token::word && iequals(t[j].text, "as")) j++;
            if (is_name(t[j]) && !(t[j].k == tsql_token::word && keyword(t[j].text))) {
                s.alias = t[j].text;
                used[j++] = true;
            }
            sources.push_back(s);
            if (w != "from" || !is_punct(t[j], ',')) break;
            j++;
        }
        i = j - 1;  // the loop steps on to the token after the sources
    }
    // Column aliases (SELECT name AS n ... ORDER BY n) are names too.
    std::vector<std::string> aliases;
    for (size_t i = 1; t[i].k != tsql_token::end; i++)
        if (is_name(t[i]) && t[i - 1].k == tsql_token::word && iequals(t[i - 1].text, "as"))
            aliases.push_back(t[i].text);
    auto is_alias = [&](const std::string &n) {
        for (const std::string &a : aliases)
            if (iequals(a, n)) return true;
        return false;
    };
    for (size_t i = 0; t[i].k != tsql_token::end; i++) {
        const tsql_token &x = t[i];
        if (used[i] || !is_name(x)) continue;
        if (x.k == tsql_token::word && (x.text[0] == '@' || x.text[0] == '#' || keyword(x.text)))
            continue;
        if (is_punct(t[i + 1], '(')) continue;  // a function
        if (i > 0 && t[i - 1].k == tsql_token::word && iequals(t[i - 1].text, "as"))
            continue;                                    // an alias
        if (i > 0 && is_punct(t[i - 1], '.')) continue;  // handled with its qualifier
        std::vector<std::string> parts;
        size_t j = i;
        parts = read_multipart(t, j);
        if (is_punct(t[j], '(')) {  // sys.fn_x(...): a qualified function
            i = j - 1;
            continue;
        }
        const std::string column = parts.back();
        if (parts.size() == 1) {
            bool found = is_alias(column);
            for (const source &s : sources) found = found || has_column(*s.object, column);
            if (!found) return error(207, "Invalid column name '" + column + "'.", 16, 1);
        } else {
            const std::string qualifier = parts[parts.size() - 2];
            const source *q = nullptr;
            for (const source &s : sources)
                if (iequals(s.alias.empty() ? s.name : s.alias, qualifier)) q = &s;
            if (!q)
                return error(
                    4104,
                    "The multi-part identifier \"" + join_parts(parts) + "\" could not be bound.",
                    16, 1);
            if (!has_column(*q->object, column))
                return error(207, "Invalid column name '" + column + "'.", 16, 1);
        }
        i = j - 1;
    }
    return {};
}

// A procedure call's arguments from t[i]: [@p =] value [OUTPUT], ... to the
// end (or ';'). False with i on the token the parser cannot read.
bool call_arguments(const std::vector<tsql_token> &t, size_t &i) {
    if (t[i].k == tsql_token::end || is_punct(t[i], ';')) return true;
    for (;;) {
        if (t[i].k == tsql_token::word && t[i].text[0] == '@' && is_punct(t[i + 1], '=')) i += 2;
        if (is_punct(t[i], '-') && t[i + 1].k == tsql_token::number) i++;
        if (t[i].k == tsql_token::end || t[i].k == tsql_token::punct) return false;
        if (t[i].k == tsql_token::word && keyword(t[i].text) && !iequals(t[i].text, "null") &&
            !iequals(t[i].text, "default"))
            return false;
        i++;
        if (t[i].k == tsql_token::word &&
            (iequals(t[i].text, "output") || iequals(t[i].text, "out")))
            i++;
        if (is_punct(t[i], ';')) i++;
        if (t[i].k == tsql_token::end) return true;
        if (!is_punct(t[i], ',')) return false;
        i++;
    }
}

plan proc_not_found(const std::string &name) {
    return errors({error(2812, "Could not find stored procedure '" + name + "'.", 16, 62)});
}

// The batch's text on one line, cut after 100 bytes, for error 50000.
std::string opening(const std::string &sql) {
    std::string s;
    for (char c : sql) {
        const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (space && (s.empty() || s.back() == ' ')) continue;
        s += space ? ' ' : c;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.size() > 100 ? s.substr(0, 100) + "..." : s;
}

}  // namespace

plan sim::not_simulated(const statement &st) {
    return errors({error(50000, "This statement is not simulated: " + opening(st.sql), 16, 1)});
}

plan sim::select_int_answer(const statement &st) {
    // SELECT 1: a literal that fits an INT comes back as INT, not nullable, unnamed.
    const tsql_token &v = st.holes[0];
    if (v.k != tsql_token::number || v.text.find('.') != std::string::npos || v.text.size() > 10 ||
        std::stoll(v.text) > 2147483647LL)
        return unmatched(st);
    column c = col_int4("");
    c.flags = 0x0000;
    return answer(cat({colmetadata({c}), row({v_int4(static_cast<int32_t>(std::stoll(v.text)))}),
                       done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

// A statement that no row of the table matches: the error a real server
// gives for what it cannot parse or resolve, else not_simulated.
plan sim::unmatched(const statement &st) {
    const std::vector<tsql_token> &t = st.tokens;
    if (!is_name(t[0])) return errors({syntax_error(t[0].text)});
    // A bracketed first name is a procedure's name, never a keyword.
    const std::string w = t[0].k == tsql_token::word ? lower(t[0].text) : std::string("[");
    if (w[0] == '@') return errors({syntax_error(t[0].text)});
    if (keyword(w) && (t[1].k == tsql_token::end || is_punct(t[1], ';')))
        return errors({syntax_error(t[0].text)});  // a statement's first word alone
    if (w == "exec" || w == "execute") {
        size_t i = 1;
        if (t[i].k == tsql_token::word && t[i].text[0] == '@' && is_punct(t[i + 1], '=')) i += 2;
        std::vector<std::string> parts = read_multipart(t, i);
        if (parts.empty())
            return t[i].k == tsql_token::end ? errors({syntax_error(t[i - 1].text)})
                                             : not_simulated(st);
        const std::string name = join_parts(parts);
        if (!call_arguments(t, i))
            return errors({syntax_error(t[i].k == tsql_token::end ? t[i - 1].text : t[i].text)});
        return proc_not_found(name);
    }
    if (w == "select") return select_answer(st);
    if (w == "insert" || w == "update" || w == "delete" || w == "truncate") {
        std::vector<uint8_t> why = name_errors(t);
        if (!why.empty()) return errors({why});
        return not_simulated(st);
    }
    if (!keyword(w)) {
        // A batch may begin with a procedure's name alone: EXEC is implied.
        size_t i = 0;
        std::vector<std::string> parts = read_multipart(t, i);
        if (!call_arguments(t, i))
            return errors({syntax_error(t[i].k == tsql_token::end ? t[i - 1].text : t[i].text)});
        return proc_not_found(join_parts(parts));
    }
    return not_simulated(st);
}

plan sim::answer_batch(const std::string &sql, size_t conn) {
    return answer_batch(sql, session_of(conn), conn);
}

plan sim::answer_batch(const std::string &sql, const session_values &who, size_t conn) {
    {
        std::lock_guard<std::mutex> g(mu_);
        statements_.push_back(sql);
    }
    std::vector<tsql_token> t;
    int num = 0;
    std::string text;
    if (!tsql_lex(sql, t, num, text)) {
        // An unclosed string also gets the parser's complaint about its content.
        if (num == 105) {
            std::string rest = text.substr(text.find('\'') + 1);
            rest = rest.substr(0, rest.size() - 2);
            return errors({error(num, text, 15, 1), syntax_error(rest)});
        }
        return errors({error(num, text, 15, 1)});
    }
    return run_batch(sql, t, who, conn);
}

bool set_statement(const std::vector<tsql_token> &t, std::vector<uint8_t> &tokens,
                   std::vector<uint8_t> &why) {
    cursor c{t};
    bool language = false;
    if (!session_setting(c, language, why)) return false;
    c.punct(';');
    if (!c.at_end()) {
        why = syntax_error(c.near());
        return false;
    }
    tokens.clear();
    if (language)
        tokens = cat({env_language("us_english", "us_english"),
                      info(5703, "Changed language setting to us_english.", 0, 1)});
    return true;
}

std::vector<uint8_t> sim::compile_error(const statement &st) {
    const std::vector<tsql_token> &t = st.tokens;
    if (!is_name(t[0])) return syntax_error(t[0].text);
    const std::string w = t[0].k == tsql_token::word ? lower(t[0].text) : std::string("[");
    if (w[0] == '@') return syntax_error(t[0].text);
    if (w == "set") {
        std::vector<uint8_t> tokens, why;
        if (set_statement(t, tokens, why)) return {};
        const int number = why[3] | why[4] << 8;
        return number == 2741 || number == 50000 ? std::vector<uint8_t>{} : why;
    }
    if (keyword(w) && (t[1].k == tsql_token::end || is_punct(t[1], ';')) && w != "commit" &&
        w != "rollback" && w != "checkpoint" && w != "reconfigure" && w != "return" &&
        w != "break" && w != "continue" && w != "shutdown")
        return syntax_error(t[0].text);  // a statement's first word alone
    // A name that begins a statement is a procedure call only at the start of a batch.
    if (!keyword(w) && !st.first) return syntax_error(t[0].text);
    if (w == "exec" || w == "execute" || !keyword(w)) {
        size_t i = w == "exec" || w == "execute" ? 1 : 0;
        if (i == 1 && t[i].k == tsql_token::word && t[i].text[0] == '@' && is_punct(t[i + 1], '='))
            i += 2;
        if (read_multipart(t, i).empty()) return {};  // EXEC (...) and its kin: not simulated
        if (!call_arguments(t, i))
            return syntax_error(t[i].k == tsql_token::end ? t[i - 1].text : t[i].text);
        return {};
    }
    if (w == "print") return print_compile_error(*this, st);
    if (w == "select") {
        // The library's own questions have answers of their own.
        std::vector<tsql_token> holes;
        for (const statement_row &r : statement_table()) {
            if (std::string(r.shape) == "SELECT ...") continue;
            std::vector<tsql_token> shape;
            int n = 0;
            std::string e;
            tsql_lex(r.shape, shape, n, e);
            if (shape_matches(shape, t, holes)) return {};
        }
        if (reads_backup_history(t) && history_query_parses(t)) return {};
        return select_compile_error(*this, st);
    }
    return {};
}

plan sim::answer_statement(statement &st) {
    if (std::vector<uint8_t> no = transaction_refusal(st); !no.empty()) return answer(no);
    for (const statement_row &r : statement_table()) {
        std::vector<tsql_token> shape;
        int n = 0;
        std::string e;
        tsql_lex(r.shape, shape, n, e);
        if (shape_matches(shape, st.tokens, st.holes)) return (this->*r.handle)(st);
    }
    st.holes.clear();
    return unmatched(st);
}

// ---------------------------------------------------------------- other requests

namespace {

// The system procedures an RPC may name by number (MS-TDS 2.2.6.6, ProcID).
const char *proc_by_id(uint16_t id) {
    static const char *const names[] = {nullptr,
                                        "sp_cursor",
                                        "sp_cursoropen",
                                        "sp_cursorprepare",
                                        "sp_cursorexecute",
                                        "sp_cursorprepexec",
                                        "sp_cursorunprepare",
                                        "sp_cursorfetch",
                                        "sp_cursoroption",
                                        "sp_cursorclose",
                                        "sp_executesql",
                                        "sp_prepare",
                                        "sp_execute",
                                        "sp_prepexec",
                                        "sp_prepexecrpc",
                                        "sp_unprepare"};
    return id < sizeof names / sizeof names[0] ? names[id] : nullptr;
}

}  // namespace

plan sim::answer_other(const request &r) {
    auto fail = [](const std::string &text, std::vector<uint8_t> why = {}) {
        if (why.empty()) why = error(50000, text, 16, 1);
        return answer(cat({why, doneproc(DONE_ERROR)}));
    };
    if (r.type == 0x0E) return transaction_request_answer(r);
    if (r.type != 0x03) {
        char what[80];
        snprintf(what, sizeof what, "Requests of type 0x%02X are not simulated.", r.type);
        return answer(cat({error(50000, what, 16, 1), done(DONE_ERROR)}));
    }
    // MS-TDS 2.2.6.6 RPC request: ALL_HEADERS (4-byte total length, little-endian),
    // then NameLenProcID: a length in characters and the UCS-2 name, or
    // 0xFFFF and a 2-byte ProcID.
    const std::vector<uint8_t> &p = r.payload;
    size_t at = 0;
    if (p.size() >= 4) {
        uint32_t total = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        if (total >= 4 && total <= p.size()) at = total;
    }
    if (at + 2 > p.size()) return fail("A remote procedure call without a procedure name.");
    const uint16_t len = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
    at += 2;
    if (len == 0xFFFF) {
        if (at + 2 > p.size()) return fail("A remote procedure call without a procedure name.");
        const uint16_t id = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
        const char *name = proc_by_id(id);
        if (!name)
            return fail(
                "", error(2812, "Could not find stored procedure '" + std::to_string(id) + "'.", 16,
                          62));
        return fail(std::string("This remote procedure call is not simulated: ") + name + ".");
    }
    if (at + 2u * len > p.size()) return fail("A remote procedure call without a procedure name.");
    const std::string name = ucs2_to_string(p.data() + at, 2u * len);
    return fail("", error(2812, "Could not find stored procedure '" + name + "'.", 16, 62));
}

}  // namespace tsrv
