// The backup history a simulated SQL Server keeps in msdb, as SELECTs see
// it: one row of msdb.dbo.backupset per completed backup (the sim's backup
// records, with the LSNs of their place in the chain) and the rows of
// msdb.dbo.backupmediafamily naming its devices. The answers to SELECTs over these tables carry the column types
// of a real server (NUMERIC(25,0) LSNs, DATETIME, NUMERIC(20,0) sizes, BIT,
// TINYINT, CHAR(1)). No sockets and no locking here: the sim holds its lock.
#pragma once

#include <cstdint>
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

// A time in Unix milliseconds (UTC) as a DATETIME.
sim_datetime datetime_from_unix_ms(int64_t ms);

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
    // Signed: the sim's LSNs stay far below 2^63.
    int64_t first_lsn = 0, last_lsn = 0, checkpoint_lsn = 0, database_backup_lsn = 0;
    sim_datetime backup_start_date, backup_finish_date;
    int64_t backup_size = 0, compressed_backup_size = 0;
    bool has_backup_checksums = false, is_copy_only = false;
    std::vector<std::string> devices;  // physical_device_name by family_sequence_number (1, 2, ...)
    std::string last_recovery_fork_guid, backup_set_uuid;  // upper-case GUID text; empty: NULL
};

// A GUID's text (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) as a uniqueidentifier
// travels (MS-TDS 2.2.5.5.1.7: the first three groups little-endian); 16
// zero bytes for text of another shape.
std::vector<uint8_t> guid_wire(const std::string &text);
// A GUID made from seed, the same for the same seed (upper-case text).
std::string make_guid(const std::string &seed);

// Whether the statement reads one of the msdb backup tables.
bool reads_backup_history(const std::vector<tsql_token> &t);

// The answer to a SELECT over msdb.dbo.backupset (optionally joined with
// msdb.dbo.backupmediafamily): TOP, columns, CONVERT(NVARCHAR(n), col, 126),
// WHERE with = and AND, ORDER BY one column; and the listing's question for
// the newest full, differential and log backup of each database. Errors as
// a real server gives them (207, 208, 102).
plan history_answer(const std::vector<history_set> &sets, const std::vector<tsql_token> &t,
                    const std::vector<std::string> &online_user_databases);

// Whether history_answer reads this form (its own subset of SELECT); other
// SELECTs over the history go to the catalogue's engine.
bool history_query_parses(const std::vector<tsql_token> &t);

// Error 229 for a login that may not read msdb.dbo.backupset.
plan msdb_denied_answer();

}  // namespace tsrv
