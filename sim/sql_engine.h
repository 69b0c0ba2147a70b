// The simulated server's catalogue as tables (catalog.cpp) and the SELECT
// engine over it (sql_engine.cpp): T-SQL read into a tree, its names bound
// and its columns typed as a real server types them, then evaluated by
// SQLite over the catalogue's rows and encoded with the sim's own encoders.
// Internal to sim/; no sockets.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim.h"

namespace tsrv::sqlcat {

// A T-SQL data type as a result column carries it.
enum class tkind {
    bit, tinyint, smallint, int4, bigint, numeric, float8, real4, money, datetime, date,
    chr, varchar, nchar, nvarchar, guid, varbinary, variant, null_type
};
struct sqltype {
    tkind k = tkind::int4;
    int len = 0;  // characters of a string type, bytes of varbinary
    int prec = 0, scale = 0;  // numeric
    bool nullable = true;
};

// "int", "nvarchar(60)", "sysname", "numeric(25,0)", "char(1)" ... as T-SQL
// names them (without case). False for a name it does not know.
bool parse_type(const std::string &name, int len, int prec, int scale, bool has_args, sqltype &out);

bool is_string(const sqltype &t);
bool is_unicode(const sqltype &t);
bool is_integer(const sqltype &t);
bool is_exact_numeric(const sqltype &t);  // the integers, numeric, money, bit
bool is_numeric_kind(const sqltype &t);   // also float and real

// One value of a catalogue row, as SQLite stores it: datetimes as text
// 'yyyy-mm-dd hh:mi:ss.mmm', GUIDs as text, bits and integers as integers.
struct cell {
    enum kind { null, integer, real, text, blob } k = null;
    int64_t i = 0;
    double d = 0;
    std::string s;
};
cell c_int(int64_t v);
cell c_text(const std::string &v);
cell c_null();

struct cat_column {
    std::string name;
    sqltype type;
};

struct cat_table {
    std::string key;          // "sys.databases", "msdb.dbo.backupset"
    std::string sqlite_name;  // the table's name inside SQLite
    std::vector<cat_column> cols;
    std::vector<std::vector<cell>> rows;  // a cell per column
};

// The catalogue one statement sees: the tables (with rows unless only the
// names are needed), and the server's and the connection's values.
struct catalog {
    std::vector<cat_table> tables;
    session_values who;
    std::string version, version_text, edition, server_name = default_server_name;
    int engine_edition = 3;
    bool has_availability_groups = true;
    bool msdb_unreadable = false;
    std::set<std::string> not_preferred;  // lower case
    std::string now_local, now_utc;       // GETDATE() and GETUTCDATE() of this statement
};

catalog build_catalog(sim &s, const session_values &who, bool with_rows);

// The catalogue table a multi-part name (as written; "" for the omitted
// schema in msdb..x) names, or null.
const cat_table *find_table(const catalog &c, const std::vector<std::string> &parts);

// A DATETIME text 'yyyy-mm-dd hh:mi:ss.mmm' of a Unix time in milliseconds.
std::string datetime_text(int64_t unix_ms, bool local);

}  // namespace tsrv::sqlcat
