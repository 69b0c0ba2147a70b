// The T-SQL texts of a backup: the edition check, the backup statement and
// its verification, built from the configuration and the rows of the
// option table. Every name, path and text reaches them only through
// escape_bracket and escape_quote. Pure functions: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlkeep/config.h"
#include "tds_client.h"

// Room for the longest statement: 64 stripes filling PATHS_CAP with every
// character doubled, every name and text at its longest and doubled, and
// every option.
constexpr size_t SQL_CAP = 24576;

// The edition check the worker sends once before the backup statement.
inline constexpr const char *EDITION_SQL =
    "SELECT CAST(SERVERPROPERTY('EngineEdition') AS INT), "
    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)), "
    "CAST(SERVERPROPERTY('ProductMajorVersion') AS NVARCHAR(32))";

// SERVERPROPERTY('EngineEdition') values that decide what a backup may ask for.
constexpr int32_t ENGINE_STANDARD = 2;  // also Web
constexpr int32_t ENGINE_EXPRESS = 4;
constexpr int32_t ENGINE_MANAGED_INSTANCE = 8;

struct server_edition {
    int32_t engine;     // EngineEdition, 0 when unknown (NULL or no row)
    char edition[128];  // Edition, empty when unknown
    int32_t major;      // ProductMajorVersion, 0 when unknown (before 2012 it is NULL)
};

// The edition from the answer to EDITION_SQL: rows is what tds_exec
// returned (0 or below: nothing known), row its first row.
void read_edition(const tds_row *row, int rows, server_edition *out);

// What the backup statement says about compression on this server:
// *compress becomes 1 (COMPRESSION), 0 (NO_COMPRESSION) or -1 (nothing).
// Null when the backup may go ahead; otherwise the reason it is refused
// before anything is sent, written into why (capacity cap):
// "this server's edition (Express) cannot compress backups; set compression
// to false or auto", or "this server (Azure SQL Managed Instance) backs up
// only to URL with copy_only".
const char *check_server(const backup_config *cfg, const server_edition *ed, int *compress, char *why,
                         size_t cap);

// BACKUP DATABASE|LOG [db] TO DISK|URL = N'...'[, ...] WITH [DIFFERENTIAL, ]
// STATS = 5 and the options in the order of the table, then BACKUP_OPTIONS
// with the region of an s3 target that names one. compress as set by
// check_server. 0, or -1 when out (capacity cap) was too small (the text is
// then cut and must not be sent).
int build_backup_sql(const backup_config *cfg, int compress, char *out, size_t cap);

// RESTORE VERIFYONLY FROM DISK|URL = N'...'[, ...] with FILE = backup_set
// when it is above 1, CHECKSUM when the backup had it, the credential
// of a URL target and RESTORE_OPTIONS with an s3 target's region. 0, or -1
// as for build_backup_sql.
int build_verify_sql(const backup_config *cfg, int32_t backup_set, char *out, size_t cap);
