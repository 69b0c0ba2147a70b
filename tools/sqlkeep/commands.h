// The four commands, each run against a loaded library with the parsed
// options (and, for the server commands, the built settings). Each returns
// the program's exit status.
#pragma once

#include "args.h"
#include "library.h"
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
// Restores one database (restore) or proves its backups (drill) in one
// session: 0 when it was done (a drill: restored and checked clean), else
// the status of its failure; 128 + the signal after an interruption.
int cmd_restore(const library &lib, const options &o, settings &s);

}  // namespace cli
