// Which databases a backup run takes: a selection list (USER_DATABASES,
// names, % patterns, -exclusions) read against what the server says about
// its databases, and what each selected one gets (the kind asked, or a full
// in its place) or why it is skipped. Pure: no server, no clock, no I/O.
#pragma once

#include <string>
#include <vector>

namespace cli {

// One database as the server's listing describes it.
struct db_info {
    std::string name;
    std::string state = "ONLINE";  // state_desc: ONLINE, OFFLINE, RESTORING ...
    std::string recovery;          // FULL, SIMPLE, BULK_LOGGED; empty when unknown
    bool read_only = false;
    bool system = false;       // master, model, msdb (tempdb is never one of these)
    bool in_group = false;     // a member of an availability group
    int preferred = -1;        // this replica is its preferred backup replica: 1, 0, -1 unknown
    bool snapshot = false;
    bool has_full = false;     // msdb records a full backup of it (not COPY_ONLY)
};

struct selection_options {
    std::string kind = "full";         // full, differential, log
    bool change_backup_type = false;   // a differential or log without a full runs as a full
    bool only_preferred_replica = false;
};

struct selected_db {
    std::string name;             // as the server spells it
    std::string kind;             // what runs
    std::string asked;            // what was asked, when kind differs
    std::string changed_because;  // why kind differs
};

struct skipped_db {
    std::string name, reason;
};

struct selection {
    std::vector<selected_db> run;      // in the order of the list
    std::vector<skipped_db> skipped;   // selected but not backed up now
    std::vector<std::string> missing;  // names (no wildcard) the server does not have
    std::string error;                 // a list that cannot be read; then nothing else is set
    // When the server's listing failed (choose_databases): its error_kind
    // and error_code, error holding its text.
    std::string error_kind, error_code;
};

// Reads list (comma separated, in order; keywords ALL_DATABASES,
// USER_DATABASES, SYSTEM_DATABASES, AVAILABILITY_GROUP_DATABASES; names and
// patterns with % for any run of characters; an item starting with '-'
// removes what it matches from the whole selection; a list of exclusions
// only starts from USER_DATABASES), comparing names without case, against
// dbs. A database is taken once, at its first item. tempdb is never taken.
selection select_databases(const std::string &list, const std::vector<db_info> &dbs,
                           const selection_options &opt);

// Whether name matches pattern, % standing for any run of characters, ASCII
// letters compared without case.
bool name_matches(const std::string &pattern, const std::string &name);

}  // namespace cli
