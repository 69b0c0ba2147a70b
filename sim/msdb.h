// The backup history a simulated SQL Server keeps in msdb: one row of
// msdb.dbo.backupset per completed backup with the LSNs of its place in the
// backup chain, and the rows of msdb.dbo.backupmediafamily naming its
// devices. The answers to SELECTs over these tables carry the column types
// of a real server (NUMERIC(25,0) LSNs, DATETIME, NUMERIC(20,0) sizes, BIT,
// TINYINT, CHAR(1)). No sockets and no locking here: the sim holds its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tds_server.h"

namespace tsrv {

struct tsql_token;

// A DATETIME value as the wire carries it: days since 1900-01-01 and
// 1/300 seconds since midnight.
struct sim_datetime {
    int32_t days = 0;
    uint32_t ticks = 0;
};

// The time now (UTC) as a DATETIME.
sim_datetime datetime_now();

// CONVERT(NVARCHAR, value, 126): yyyy-mm-ddThh:mi:ss.mmm, without .mmm
// when the milliseconds are 0.
std::string datetime_iso(const sim_datetime &t);

// One row of msdb.dbo.backupset, with its devices.
struct history_set {
    int32_t backup_set_id = 0, media_set_id = 0, position = 0;
    char type = 'D';  // D full, I differential, L log
    std::string database_name;
    // NUMERIC(25,0): VLF sequence, block and slot as decimal digits
    // (10, 10 and 5 of them), so 37000000012300001 for 37:123:1.
    int64_t first_lsn = 0, last_lsn = 0, checkpoint_lsn = 0, database_backup_lsn = 0;
    sim_datetime backup_start_date, backup_finish_date;
    int64_t backup_size = 0, compressed_backup_size = 0;
    bool has_backup_checksums = false, is_copy_only = false;
    std::vector<std::string> devices;  // physical_device_name by family_sequence_number (1, 2, ...)
};

// What one completed backup tells the history.
struct history_entry {
    std::string database;
    char type = 'D';
    bool copy_only = false, checksum = false, compressed = false;
    bool new_media = false;  // the first set of a file, or FORMAT/INIT: a new media set
    int position = 1;
    int64_t pages = 0;
    std::vector<std::string> devices;
    sim_datetime started;
};

// The log position of one database, and the two links of its chain.
struct chain_state {
    int64_t next_block = 100;          // where the log stands (VLF sequence 37)
    int64_t last_full_checkpoint = 0;  // of the last full backup that was not COPY_ONLY
    int64_t last_full_first = 0;
    int64_t last_log_last = 0;         // of the last log backup that was not COPY_ONLY
};

struct msdb_history {
    std::vector<history_set> sets;                 // in backup_set_id order
    std::map<std::string, chain_state> chains;     // by lower-case database name
    std::map<std::string, int32_t> media_of_path;  // device path -> media set

    // Adds the row of a completed backup: a differential's database_backup_lsn
    // is the last full's checkpoint_lsn, a log's first_lsn the previous log's
    // last_lsn, and a COPY_ONLY backup moves neither link.
    const history_set &record(const history_entry &e);
};

// The error a real server refuses a differential ('I') or log ('L') backup
// with when the chain does not allow it (4208 for a log under SIMPLE
// recovery, 4214 and 3035 before any full backup that was not COPY_ONLY);
// empty when it may go ahead. Followed by 3013, which the caller adds.
std::vector<uint8_t> chain_refusal(const msdb_history &h, const std::string &database,
                                   const std::string &recovery, char type);

// Whether the statement reads one of the msdb backup tables.
bool reads_backup_history(const std::vector<tsql_token> &t);

// The answer to a SELECT over msdb.dbo.backupset (optionally joined with
// msdb.dbo.backupmediafamily): TOP, columns, CONVERT(NVARCHAR(n), col, 126),
// WHERE with = and AND, ORDER BY one column; and the listing's question for
// the newest full, differential and log backup of each database. Errors as
// a real server gives them (207, 208, 102).
plan history_answer(const msdb_history &h, const std::vector<tsql_token> &t,
                    const std::vector<std::string> &online_user_databases);

// Error 229 for a login that may not read msdb.dbo.backupset.
plan msdb_denied_answer();

}  // namespace tsrv
