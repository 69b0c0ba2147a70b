// The four commands, each run against a loaded library with the parsed
// options (and, for the server commands, the built settings). Each returns
// the program's exit status.
#pragma once

#include "args.h"
#include "json.h"
#include "library.h"
#include "progress.h"
#include "selection.h"
#include "settings.h"

namespace cli {

int cmd_version(const library &lib, const options &o);
// The server commands clear the password of s after their last login.
int cmd_test(const library &lib, const options &o, settings &s);
int cmd_list(const library &lib, const options &o, settings &s);
// Backs up every database of s, at most SQLKEEP_MAX_SESSIONS at a time: 0
// when all were done, 1 when none was, 3 when none was because none could
// connect or log in, 4 when some were; 128 + the signal after an interruption.
int cmd_backup(const library &lib, const options &o, settings &s);
// The same, leaving each database's job (its result, or why it was
// skipped or failed) in jobs.
int backup_jobs(const library &lib, const options &o, settings &s, std::vector<job> &jobs);
// The exit status of finished jobs: 0 all done (or skipped), 4 some, 3 none
// because none could log in, 1 none.
int run_status(const std::vector<job> &jobs);

// Runs the plan file o.plan (plan.cpp): its jobs in order, or with
// o.inventory each server of the fleet in a process of its own; writes
// o.report and o.metrics. The exit status over every database.
int cmd_run(const library &lib, const options &o, secret &env_password);

// Asks the library for the server's databases (the listing) and parses its
// answer into v. 0 when the listing answered ok. Otherwise, after its error
// line: EXIT_FAILED for an answer that is not JSON, else the status of the
// failed listing, its error, error_kind and error_code in failure.
struct listing_failure {
    std::string error, error_kind, error_code;
};
int read_database_listing(const library &lib, settings &s, json &v, listing_failure &failure);

// Reads the server's databases (the listing) and chooses from them by
// s.database_list. 0 with sel filled; else the status of a listing that
// failed, or EXIT_USAGE for a list that cannot be read, after its error line.
int choose_databases(const library &lib, settings &s, const selection_options &opt, selection &sel);
// Restores one database (restore) or proves its backups (drill) in one
// session: 0 when it was done (a drill: restored and checked clean), else
// the status of its failure; 128 + the signal after an interruption.
int cmd_restore(const library &lib, const options &o, settings &s);

}  // namespace cli
