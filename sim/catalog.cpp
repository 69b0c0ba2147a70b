// The simulated server's catalogue as tables: sys.databases and
// sys.master_files from the sim's databases, msdb's backup history from its
// backups, sys.dm_exec_connections for the connection asking, each column
// with the type a real server declares. The engine (sql_engine.cpp) loads
// them into SQLite. No sockets, no SQLite here.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "sql_engine.h"

namespace tsrv::sqlcat {

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A column written "name type" with a trailing '?' when it may be NULL.
cat_column col(const char *decl) {
    std::string s = decl;
    cat_column c;
    const size_t sp = s.find(' ');
    c.name = s.substr(0, sp);
    std::string t = s.substr(sp + 1);
    bool nullable = false;
    if (!t.empty() && t.back() == '?') nullable = true, t.pop_back();
    int a = 0, b = 0;
    bool args = false;
    const size_t open = t.find('(');
    if (open != std::string::npos) {
        args = true;
        std::sscanf(t.c_str() + open + 1, "%d,%d", &a, &b);
        t = t.substr(0, open);
    }
    parse_type(t, a, a, b, args, c.type);
    c.type.nullable = nullable;
    return c;
}

// A row from named values: a column without one is NULL where it may be,
// else the type's zero ('' for strings).
std::vector<cell> make_row(const std::vector<cat_column> &cs,
                           const std::vector<std::pair<const char *, cell>> &values) {
    std::vector<cell> r;
    for (const cat_column &c : cs) {
        cell v;
        bool found = false;
        for (const auto &[n, x] : values)
            if (c.name == n) v = x, found = true;
        if (!found && !c.type.nullable) v = is_string(c.type) || c.type.k == tkind::guid ||
                                                    c.type.k == tkind::datetime
                                                ? c_text(c.type.k == tkind::datetime
                                                             ? "1900-01-01 00:00:00.000"
                                                             : "")
                                                : c_int(0);
        r.push_back(v);
    }
    return r;
}

// A GUID text made from a few numbers, the same for the same numbers.
std::string guid_of(uint32_t a, uint32_t b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012X", a * 2654435761u, b & 0xFFFF,
                  0x4000 | (a & 0x0FFF), 0x8000 | (b & 0x3FFF), a ^ (b << 8));
    return buf;
}

struct db_entry {
    database d;
    int id = 0;
    bool system = false;
};

int recovery_code(const std::string &m) {
    return m == "FULL" ? 1 : m == "BULK_LOGGED" ? 2 : 3;
}

const char *database_columns[] = {
    "name sysname",
    "database_id int",
    "source_database_id int?",
    "owner_sid varbinary(85)?",
    "create_date datetime",
    "compatibility_level tinyint",
    "collation_name sysname?",
    "user_access tinyint?",
    "user_access_desc nvarchar(60)?",
    "is_read_only bit?",
    "is_auto_close_on bit",
    "is_auto_shrink_on bit?",
    "state tinyint?",
    "state_desc nvarchar(60)?",
    "is_in_standby bit?",
    "is_cleanly_shutdown bit?",
    "is_supplemental_logging_enabled bit?",
    "snapshot_isolation_state tinyint?",
    "snapshot_isolation_state_desc nvarchar(60)?",
    "is_read_committed_snapshot_on bit?",
    "recovery_model tinyint?",
    "recovery_model_desc nvarchar(60)?",
    "page_verify_option tinyint?",
    "page_verify_option_desc nvarchar(60)?",
    "is_auto_create_stats_on bit?",
    "is_auto_create_stats_incremental_on bit?",
    "is_auto_update_stats_on bit?",
    "is_auto_update_stats_async_on bit?",
    "is_ansi_null_default_on bit?",
    "is_ansi_nulls_on bit?",
    "is_ansi_padding_on bit?",
    "is_ansi_warnings_on bit?",
    "is_arithabort_on bit?",
    "is_concat_null_yields_null_on bit?",
    "is_numeric_roundabort_on bit?",
    "is_quoted_identifier_on bit?",
    "is_recursive_triggers_on bit?",
    "is_cursor_close_on_commit_on bit?",
    "is_local_cursor_default bit?",
    "is_fulltext_enabled bit?",
    "is_trustworthy_on bit?",
    "is_db_chaining_on bit?",
    "is_parameterization_forced bit?",
    "is_master_key_encrypted_by_server bit",
    "is_query_store_on bit?",
    "is_published bit",
    "is_subscribed bit",
    "is_merge_published bit",
    "is_distributor bit",
    "is_sync_with_backup bit",
    "service_broker_guid uniqueidentifier",
    "is_broker_enabled bit",
    "log_reuse_wait tinyint?",
    "log_reuse_wait_desc nvarchar(60)?",
    "is_date_correlation_on bit",
    "is_cdc_enabled bit",
    "is_encrypted bit?",
    "is_honor_broker_priority_on bit?",
    "replica_id uniqueidentifier?",
    "group_database_id uniqueidentifier?",
    "resource_pool_id int?",
    "default_language_lcid smallint?",
    "default_language_name nvarchar(128)?",
    "default_fulltext_language_lcid int?",
    "default_fulltext_language_name nvarchar(128)?",
    "is_nested_triggers_on bit?",
    "is_transform_noise_words_on bit?",
    "two_digit_year_cutoff smallint?",
    "containment tinyint?",
    "containment_desc nvarchar(60)?",
    "target_recovery_time_in_seconds int?",
    "delayed_durability int?",
    "delayed_durability_desc nvarchar(60)?",
    "is_memory_optimized_elevate_to_snapshot_on bit?",
    "is_federation_member bit?",
    "is_remote_data_archive_enabled bit?",
    "is_mixed_page_allocation_on bit?",
    "is_temporal_history_retention_enabled bit?",
    "catalog_collation_type int",
    "catalog_collation_type_desc nvarchar(60)?",
    "physical_database_name nvarchar(128)?",
    "is_result_set_caching_on bit?",
    "is_accelerated_database_recovery_on bit?",
    "is_tempdb_spill_to_remote_store bit?",
    "is_stale_page_detection_on bit?",
    "is_memory_optimized_enabled bit?",
    "is_data_retention_enabled bit?",
    "is_ledger_on bit?",
    "is_change_feed_enabled bit?",
};

const char *file_columns[] = {
    "database_id int",
    "file_id int",
    "file_guid uniqueidentifier?",
    "type tinyint",
    "type_desc nvarchar(60)?",
    "data_space_id int",
    "name sysname",
    "physical_name nvarchar(260)",
    "state tinyint?",
    "state_desc nvarchar(60)?",
    "size int",
    "max_size int",
    "growth int",
    "is_media_read_only bit",
    "is_read_only bit",
    "is_sparse bit",
    "is_percent_growth bit",
    "is_name_reserved bit",
    "is_persistent_log_buffer bit",
    "create_lsn numeric(25,0)?",
    "drop_lsn numeric(25,0)?",
    "read_only_lsn numeric(25,0)?",
    "read_write_lsn numeric(25,0)?",
    "differential_base_lsn numeric(25,0)?",
    "differential_base_guid uniqueidentifier?",
    "differential_base_time datetime?",
    "redo_start_lsn numeric(25,0)?",
    "redo_start_fork_guid uniqueidentifier?",
    "redo_target_lsn numeric(25,0)?",
    "redo_target_fork_guid uniqueidentifier?",
    "backup_lsn numeric(25,0)?",
    "credential_id int?",
};

const char *backupset_columns[] = {
    "backup_set_id int",
    "backup_set_uuid uniqueidentifier",
    "media_set_id int",
    "first_family_number tinyint?",
    "first_media_number smallint?",
    "last_family_number tinyint?",
    "last_media_number smallint?",
    "catalog_family_number tinyint?",
    "catalog_media_number smallint?",
    "position int?",
    "expiration_date datetime?",
    "software_vendor_id int?",
    "name nvarchar(128)?",
    "description nvarchar(255)?",
    "user_name nvarchar(128)?",
    "software_major_version tinyint?",
    "software_minor_version tinyint?",
    "software_build_version smallint?",
    "time_zone smallint?",
    "mtf_minor_version tinyint?",
    "first_lsn numeric(25,0)?",
    "last_lsn numeric(25,0)?",
    "checkpoint_lsn numeric(25,0)?",
    "database_backup_lsn numeric(25,0)?",
    "database_creation_date datetime?",
    "backup_start_date datetime?",
    "backup_finish_date datetime?",
    "type char(1)?",
    "sort_order smallint?",
    "code_page smallint?",
    "compatibility_level tinyint?",
    "database_version int?",
    "backup_size numeric(20,0)?",
    "database_name nvarchar(128)?",
    "server_name nvarchar(128)?",
    "machine_name nvarchar(128)?",
    "flags int?",
    "unicode_locale int?",
    "unicode_compare_style int?",
    "collation_name nvarchar(128)?",
    "is_password_protected bit?",
    "recovery_model nvarchar(60)?",
    "has_bulk_logged_data bit?",
    "is_snapshot bit?",
    "is_readonly bit?",
    "is_single_user bit?",
    "has_backup_checksums bit?",
    "is_damaged bit?",
    "begins_log_chain bit?",
    "has_incomplete_metadata bit?",
    "is_force_offline bit?",
    "is_copy_only bit?",
    "first_recovery_fork_guid uniqueidentifier?",
    "last_recovery_fork_guid uniqueidentifier?",
    "fork_point_lsn numeric(25,0)?",
    "database_guid uniqueidentifier?",
    "family_guid uniqueidentifier?",
    "differential_base_lsn numeric(25,0)?",
    "differential_base_guid uniqueidentifier?",
    "compressed_backup_size numeric(20,0)?",
    "key_algorithm nvarchar(32)?",
    "encryptor_thumbprint varbinary(20)?",
    "encryptor_type nvarchar(32)?",
};

const char *family_columns[] = {
    "media_set_id int",
    "family_sequence_number tinyint",
    "media_family_id uniqueidentifier?",
    "media_count int?",
    "logical_device_name nvarchar(128)?",
    "physical_device_name nvarchar(260)?",
    "device_type tinyint?",
    "physical_block_size int?",
    "mirror tinyint",
};

const char *restorehistory_columns[] = {
    "restore_history_id int",
    "restore_date datetime?",
    "destination_database_name nvarchar(128)?",
    "user_name nvarchar(128)?",
    "backup_set_id int",
    "restore_type char(1)?",
    "replace bit?",
    "recovery bit?",
    "restart bit?",
    "stop_at datetime?",
    "device_count tinyint?",
    "stop_at_mark_name nvarchar(128)?",
    "stop_before bit?",
};

const char *connection_columns[] = {
    "session_id int?",
    "most_recent_session_id int?",
    "connect_time datetime",
    "net_transport nvarchar(40)",
    "protocol_type nvarchar(40)?",
    "protocol_version int?",
    "endpoint_id int?",
    "encrypt_option nvarchar(40)",
    "auth_scheme nvarchar(40)",
    "node_affinity smallint",
    "num_reads int?",
    "num_writes int?",
    "last_read datetime?",
    "last_write datetime?",
    "net_packet_size int?",
    "client_net_address varchar(48)?",
    "client_tcp_port int?",
    "local_net_address varchar(48)?",
    "local_tcp_port int?",
    "connection_id uniqueidentifier",
    "parent_connection_id uniqueidentifier?",
};

// sys.credentials; the secret is never shown.
const char *credential_columns[] = {
    "credential_id int",
    "name sysname",
    "credential_identity nvarchar(4000)?",
    "create_date datetime",
    "modify_date datetime",
    "target_type nvarchar(100)?",
    "target_id int?",
};

template <size_t N>
std::vector<cat_column> cols_of(const char *const (&specs)[N]) {
    std::vector<cat_column> out;
    for (const char *s : specs) out.push_back(col(s));
    return out;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + clock_offset_ms();
}

// When the simulator started: tempdb's create_date.
const int64_t started_ms = now_ms();

}  // namespace

cell c_int(int64_t v) {
    cell c;
    c.k = cell::integer;
    c.i = v;
    return c;
}
cell c_text(const std::string &v) {
    cell c;
    c.k = cell::text;
    c.s = v;
    return c;
}
cell c_null() { return cell{}; }

std::string datetime_text(int64_t unix_ms, bool local) {
    const time_t secs = static_cast<time_t>(unix_ms / 1000);
    tm t{};
    if (local)
        localtime_r(&secs, &t);
    else
        gmtime_r(&secs, &t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(unix_ms % 1000));
    return buf;
}

const cat_table *find_table(const catalog &c, const std::vector<std::string> &parts) {
    std::string key;
    if (parts.size() == 2 && lower(parts[0]) == "sys") {
        key = "sys." + lower(parts[1]);
    } else if (parts.size() == 3 && lower(parts[1]) == "sys") {
        key = "sys." + lower(parts[2]);  // the catalogue views are the same from any database
    } else if (parts.size() == 3 && lower(parts[0]) == "msdb" &&
               (parts[1].empty() || lower(parts[1]) == "dbo")) {
        key = "msdb.dbo." + lower(parts[2]);
    } else if (parts.size() == 2 && lower(c.who.database) == "msdb" && lower(parts[0]) == "dbo") {
        key = "msdb.dbo." + lower(parts[1]);
    } else if (parts.size() == 1 && lower(c.who.database) == "msdb") {
        key = "msdb.dbo." + lower(parts[0]);
    }
    for (const cat_table &t : c.tables)
        if (t.key == key) return &t;
    return nullptr;
}

catalog build_catalog(sim &s, const session_values &who, bool with_rows) {
    catalog c;
    c.who = who;
    c.version = s.version;
    c.version_text = s.version_text();
    c.edition = s.edition;
    c.engine_edition = s.engine_edition();
    c.has_availability_groups = s.has_availability_groups();
    c.msdb_unreadable = s.msdb_unreadable;
    c.not_preferred = s.not_preferred;
    const int64_t now = now_ms();
    c.now_local = datetime_text(now, true);
    c.now_utc = datetime_text(now, false);
    const int major = std::atoi(s.version.c_str());

    cat_table dbs{"sys.databases", "sys_databases", cols_of(database_columns), {}};
    cat_table files{"sys.master_files", "sys_master_files", cols_of(file_columns), {}};
    cat_table sets{"msdb.dbo.backupset", "msdb_backupset", cols_of(backupset_columns), {}};
    cat_table fams{"msdb.dbo.backupmediafamily", "msdb_backupmediafamily",
                   cols_of(family_columns), {}};
    cat_table restores{"msdb.dbo.restorehistory", "msdb_restorehistory",
                       cols_of(restorehistory_columns), {}};
    cat_table conns{"sys.dm_exec_connections", "sys_dm_exec_connections",
                    cols_of(connection_columns), {}};
    cat_table creds{"sys.credentials", "sys_credentials", cols_of(credential_columns), {}};
    if (with_rows) {
        // The system databases first, as a server numbers them, then the user ones.
        std::vector<db_entry> all;
        const database system[] = {
            {"master", 5, "SIMPLE", {{"master", 464}, {"mastlog", 176}}},
            {"tempdb", 16, "SIMPLE", {{"tempdev", 1024}, {"templog", 1024}}},
            {"model", 16, "FULL", {{"modeldev", 1024}, {"modellog", 1024}}},
            {"msdb", 21, "SIMPLE", {{"MSDBData", 2176}, {"MSDBLog", 512}}},
        };
        int id = 1;
        for (const database &d : system) all.push_back({d, id++, true});
        for (const database &d : s.databases_snapshot()) all.push_back({d, id++, false});
        for (const db_entry &e : all) {
            const database &d = e.d;
            // RESTORING (state 1) between the steps of a restore sequence; a
            // database restored WITH STANDBY is ONLINE, read-only and in standby.
            const bool on = d.online && !d.restoring;
            const int state = !d.online ? 6 : d.restoring ? 1 : 0;
            const char *state_desc = !d.online ? "OFFLINE" : d.restoring ? "RESTORING" : "ONLINE";
            const std::string created =
                e.system ? (d.name == "tempdb" ? datetime_text(started_ms, true)
                                               : std::string("2003-04-08 09:13:36.390"))
                         : "2024-01-10 09:" + std::string(e.id < 10 ? "0" : "") +
                               std::to_string(e.id % 60) + ":00.000";
            std::vector<std::pair<const char *, cell>> v = {
                {"name", c_text(d.name)},
                {"database_id", c_int(e.id)},
                {"create_date", c_text(created)},
                {"compatibility_level", c_int(major >= 10 ? major * 10 : 100)},
                {"collation_name", on ? c_text("SQL_Latin1_General_CP1_CI_AS") : c_null()},
                {"user_access", c_int(0)},
                {"user_access_desc", c_text("MULTI_USER")},
                {"is_read_only", c_int(d.read_only || d.standby)},
                {"is_auto_shrink_on", c_int(0)},
                {"state", c_int(state)},
                {"state_desc", c_text(state_desc)},
                // An availability group's databases carry the replica's id;
                // the simulated groups are those with a not-preferred replica.
                {"replica_id", c.not_preferred.count(lower(d.name)) != 0
                                   ? c_text(guid_of(static_cast<uint32_t>(e.id), 11))
                                   : c_null()},
                {"is_in_standby", c_int(d.standby)},
                {"is_cleanly_shutdown", c_int(on ? 0 : 1)},
                {"is_supplemental_logging_enabled", c_int(0)},
                {"snapshot_isolation_state", c_int(d.name == "master" || d.name == "msdb")},
                {"snapshot_isolation_state_desc",
                 c_text(d.name == "master" || d.name == "msdb" ? "ON" : "OFF")},
                {"is_read_committed_snapshot_on", c_int(0)},
                {"recovery_model", c_int(recovery_code(d.recovery))},
                {"recovery_model_desc", c_text(d.recovery)},
                {"page_verify_option", c_int(2)},
                {"page_verify_option_desc", c_text("CHECKSUM")},
                {"is_auto_create_stats_on", c_int(1)},
                {"is_auto_create_stats_incremental_on", c_int(0)},
                {"is_auto_update_stats_on", c_int(1)},
                {"is_auto_update_stats_async_on", c_int(0)},
                {"is_ansi_null_default_on", c_int(0)},
                {"is_ansi_nulls_on", c_int(0)},
                {"is_ansi_padding_on", c_int(0)},
                {"is_ansi_warnings_on", c_int(0)},
                {"is_arithabort_on", c_int(0)},
                {"is_concat_null_yields_null_on", c_int(0)},
                {"is_numeric_roundabort_on", c_int(0)},
                {"is_quoted_identifier_on", c_int(0)},
                {"is_recursive_triggers_on", c_int(0)},
                {"is_cursor_close_on_commit_on", c_int(0)},
                {"is_local_cursor_default", c_int(0)},
                {"is_fulltext_enabled", c_int(!e.system)},
                {"is_trustworthy_on", c_int(d.name == "msdb")},
                {"is_db_chaining_on", c_int(d.name == "master" || d.name == "tempdb" || d.name == "msdb")},
                {"is_parameterization_forced", c_int(0)},
                {"is_query_store_on", c_int(!e.system)},
                {"service_broker_guid", c_text(guid_of(static_cast<uint32_t>(e.id), 7))},
                {"is_broker_enabled", c_int(d.name == "msdb" || d.name == "tempdb")},
                {"log_reuse_wait", c_int(0)},
                {"log_reuse_wait_desc", c_text("NOTHING")},
                {"is_encrypted", c_int(0)},
                {"is_honor_broker_priority_on", c_int(0)},
                {"resource_pool_id", c_null()},
                {"is_nested_triggers_on", c_null()},
                {"containment", c_int(0)},
                {"containment_desc", c_text("NONE")},
                {"target_recovery_time_in_seconds", c_int(e.system ? 0 : 60)},
                {"delayed_durability", c_int(0)},
                {"delayed_durability_desc", c_text("DISABLED")},
                {"is_memory_optimized_elevate_to_snapshot_on", c_int(0)},
                {"is_federation_member", c_int(0)},
                {"is_remote_data_archive_enabled", c_int(0)},
                {"is_mixed_page_allocation_on", c_int(e.system)},
                {"is_temporal_history_retention_enabled", c_int(1)},
                {"catalog_collation_type", c_int(0)},
                {"catalog_collation_type_desc", c_text("DATABASE_DEFAULT")},
                {"physical_database_name", c_text(d.name)},
                {"is_result_set_caching_on", c_int(0)},
                {"is_accelerated_database_recovery_on", c_int(0)},
                {"is_tempdb_spill_to_remote_store", c_int(0)},
                {"is_stale_page_detection_on", c_int(0)},
                {"is_memory_optimized_enabled", c_int(1)},
                {"is_data_retention_enabled", c_int(0)},
                {"is_ledger_on", c_int(0)},
                {"is_change_feed_enabled", c_int(0)},
            };
            if (!on) {
                // An offline database's settings cannot be read.
                for (auto &[n, x] : v) {
                    const std::string name = n;
                    if (name.rfind("is_", 0) == 0 && name != "is_read_only" &&
                        name != "is_cleanly_shutdown" && name != "is_auto_close_on" &&
                        name != "is_in_standby")
                        x = c_null();
                }
            }
            dbs.rows.push_back(make_row(dbs.cols, v));
            if (d.null_size) continue;  // the login may not see its files
            // The files: the first is the primary data file, *_log and *log files are the log.
            std::vector<std::pair<std::string, int64_t>> fl = d.files;
            if (fl.empty()) {
                const int64_t pages = static_cast<int64_t>(d.size_mb) * 128;
                fl = {{d.name, std::max<int64_t>(pages - 128, 8)}, {d.name + "_log", 128}};
            }
            int data_no = 0, file_id = 1;
            size_t index = 0;
            for (const auto &[logical, pages] : fl) {
                // Where a restore moved it, else the default data folder.
                const std::string moved = index < d.paths.size() ? d.paths[index] : std::string();
                index++;
                const std::string l = lower(logical);
                const bool log = l.size() >= 3 && l.compare(l.size() - 3, 3, "log") == 0;
                const std::string ext = log ? ".ldf" : data_no++ == 0 ? ".mdf" : ".ndf";
                const int fid = log ? 2 : file_id == 2 ? 3 : file_id;
                files.rows.push_back(make_row(
                    files.cols,
                    {{"database_id", c_int(e.id)},
                     {"file_id", c_int(fid)},
                     {"file_guid",
                      c_text(guid_of(static_cast<uint32_t>(e.id * 16 + fid), 11))},
                     {"type", c_int(log ? 1 : 0)},
                     {"type_desc", c_text(log ? "LOG" : "ROWS")},
                     {"data_space_id", c_int(log ? 0 : 1)},
                     {"name", c_text(logical)},
                     {"physical_name",
                      c_text(moved.empty() ? default_backup_folder + "/" + logical + ext : moved)},
                     {"state", c_int(state)},
                     {"state_desc", c_text(state_desc)},
                     {"size", c_int(pages)},
                     {"max_size", c_int(log ? 268435456 : -1)},
                     {"growth", c_int(8192)},
                     {"create_lsn", c_null()}}));
                file_id = std::max(file_id, fid) + 1;
            }
        }
        // msdb: one backupset row per completed backup, its devices in backupmediafamily.
        std::vector<backup_record> recs;
        for (const backup_record &r : s.backups())
            if (r.completed) recs.push_back(r);
        std::sort(recs.begin(), recs.end(), [](const backup_record &a, const backup_record &b) {
            return a.backup_set_id < b.backup_set_id;
        });
        std::set<int> media_done;
        for (const backup_record &r : recs) {
            std::string dbname = r.database;
            std::string model = "FULL", family;
            for (const db_entry &e : all)
                if (lower(e.d.name) == lower(r.database))
                    dbname = e.d.name, model = e.d.recovery, family = e.d.family_guid;
            const auto id = static_cast<uint32_t>(r.backup_set_id);
            sets.rows.push_back(make_row(
                sets.cols,
                {{"backup_set_id", c_int(r.backup_set_id)},
                 {"backup_set_uuid", c_text(r.set_guid.empty() ? guid_of(id, 1) : r.set_guid)},
                 {"last_recovery_fork_guid", r.fork_guid.empty() ? c_null() : c_text(r.fork_guid)},
                 {"first_recovery_fork_guid", r.fork_guid.empty() ? c_null() : c_text(r.fork_guid)},
                 {"media_set_id", c_int(r.media_set_id)},
                 {"first_family_number", c_int(1)},
                 {"first_media_number", c_int(1)},
                 {"last_family_number", c_int(static_cast<int64_t>(r.devices.size()))},
                 {"last_media_number", c_int(1)},
                 {"position", c_int(r.position)},
                 {"name", r.name.empty() ? c_null() : c_text(r.name)},
                 {"description", r.description.empty() ? c_null() : c_text(r.description)},
                 {"user_name", c_text(who.login)},
                 {"software_major_version", c_int(major)},
                 {"software_minor_version", c_int(0)},
                 {"software_build_version", c_int(std::atoi(s.version.c_str() + s.version.find('.', s.version.find('.') + 1) + 1))},
                 {"time_zone", c_int(0)},
                 {"mtf_minor_version", c_int(0)},
                 {"first_lsn", c_int(static_cast<int64_t>(r.first_lsn))},
                 {"last_lsn", c_int(static_cast<int64_t>(r.last_lsn))},
                 {"checkpoint_lsn", c_int(static_cast<int64_t>(r.checkpoint_lsn))},
                 {"database_backup_lsn", c_int(static_cast<int64_t>(r.database_backup_lsn))},
                 {"database_creation_date", c_text("2024-01-10 09:00:00.000")},
                 {"backup_start_date", c_text(datetime_text(r.started_ms, false))},
                 {"backup_finish_date", c_text(datetime_text(r.finished_ms, false))},
                 {"type", c_text(std::string(1, r.type))},
                 {"sort_order", c_int(52)},
                 {"code_page", c_int(0)},
                 {"compatibility_level", c_int(major * 10)},
                 {"database_version", c_int(957)},
                 {"backup_size", c_int(r.backup_size)},
                 {"database_name", c_text(dbname)},
                 {"server_name", c_text(default_server_name)},
                 {"machine_name", c_text(default_server_name)},
                 {"flags", c_int(512)},
                 {"unicode_locale", c_int(1033)},
                 {"unicode_compare_style", c_int(196609)},
                 {"collation_name", c_text("SQL_Latin1_General_CP1_CI_AS")},
                 {"is_password_protected", c_int(0)},
                 {"recovery_model", c_text(model)},
                 {"has_bulk_logged_data", c_int(0)},
                 {"is_snapshot", c_int(0)},
                 {"is_readonly", c_int(0)},
                 {"is_single_user", c_int(0)},
                 {"has_backup_checksums", c_int(r.checksum)},
                 {"is_damaged", c_int(0)},
                 {"begins_log_chain", c_int(0)},
                 {"has_incomplete_metadata", c_int(0)},
                 {"is_force_offline", c_int(0)},
                 {"is_copy_only", c_int(r.copy_only)},
                 {"database_guid", c_text(guid_of(static_cast<uint32_t>(dbname.size()), 3))},
                 {"family_guid", c_text(family.empty() ? guid_of(static_cast<uint32_t>(dbname.size()), 5) : family)},
                 {"last_recovery_fork_guid", r.fork_guid.empty() ? c_null() : c_text(r.fork_guid)},
                 {"compressed_backup_size", c_int(r.compressed_backup_size)},
                 {"key_algorithm",
                  r.encryption_algorithm.empty() ? c_null() : c_text(lower(r.encryption_algorithm))},
                 {"encryptor_type", r.encryptor_type.empty() ? c_null() : c_text(r.encryptor_type)}}));
            if (!media_done.insert(r.media_set_id).second) continue;
            for (size_t f = 0; f < r.devices.size(); f++)
                fams.rows.push_back(make_row(
                    fams.cols,
                    {{"media_set_id", c_int(r.media_set_id)},
                     {"family_sequence_number", c_int(static_cast<int64_t>(f) + 1)},
                     {"media_family_id",
                      c_text(guid_of(static_cast<uint32_t>(r.media_set_id), static_cast<uint32_t>(f)))},
                     {"media_count", c_int(1)},
                     {"logical_device_name", c_null()},
                     {"physical_device_name", c_text(r.devices[f])},
                     {"device_type", c_int(r.url ? 9 : 2)},
                     {"physical_block_size", c_int(512)},
                     {"mirror", c_int(0)}}));
        }
        // msdb.dbo.restorehistory: one row per completed RESTORE, the backup
        // set it read found by its device and position.
        int restore_id = 0;
        for (const sim::restore_record &r : s.restores()) {
            int set_id = 0;
            for (const backup_record &b : recs)
                for (const std::string &dev : b.devices)
                    if (dev == r.device && b.position == r.position) set_id = b.backup_set_id;
            restores.rows.push_back(make_row(
                restores.cols,
                {{"restore_history_id", c_int(++restore_id)},
                 {"restore_date", c_text(datetime_text(r.restore_ms, false))},
                 {"destination_database_name", c_text(r.destination_database)},
                 {"user_name", c_text(who.login)},
                 {"backup_set_id", c_int(set_id)},
                 {"restore_type", c_text(std::string(1, r.restore_type))},
                 {"replace", c_int(r.replace)},
                 {"recovery", c_int(r.recovery)},
                 {"restart", c_int(0)},
                 {"stop_at", r.stop_at.empty() ? c_null() : c_text(r.stop_at)},
                 {"device_count", c_int(1)},
                 {"stop_before", c_int(0)}}));
        }
        // The connection asking; the others are not the simulation's to show.
        conns.rows.push_back(make_row(
            conns.cols, {{"session_id", c_int(who.spid)},
                         {"most_recent_session_id", c_int(who.spid)},
                         {"connect_time", c_text(c.now_local)},
                         {"net_transport", c_text("TCP")},
                         {"protocol_type", c_text("TSQL")},
                         {"protocol_version", c_int(1946157060)},  // 0x74000004
                         {"endpoint_id", c_int(4)},
                         {"encrypt_option", c_text("FALSE")},
                         {"auth_scheme", c_text(who.auth_scheme)},
                         {"node_affinity", c_int(0)},
                         {"num_reads", c_int(0)},
                         {"num_writes", c_int(0)},
                         {"net_packet_size", c_int(4096)},
                         {"client_net_address", c_text("127.0.0.1")},
                         {"local_net_address", c_text("127.0.0.1")},
                         {"connection_id", c_text(guid_of(static_cast<uint32_t>(who.spid), 13))}}));
    }
    if (with_rows)
        for (const sim::credential_row &cr : s.credential_rows())
            creds.rows.push_back(make_row(creds.cols, {{"credential_id", c_int(cr.id)},
                                                       {"name", c_text(cr.name)},
                                                       {"credential_identity", c_text(cr.identity)},
                                                       {"create_date", c_text(datetime_text(cr.created_ms, true))},
                                                       {"modify_date", c_text(datetime_text(cr.modified_ms, true))},
                                                       {"target_type", c_null()},
                                                       {"target_id", c_null()}}));
    c.tables = {std::move(dbs), std::move(files), std::move(sets), std::move(fams),
                std::move(restores), std::move(conns), std::move(creds)};
    return c;
}

}  // namespace tsrv::sqlcat
