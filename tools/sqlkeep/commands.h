// The four commands, each run against a loaded library with the parsed
// options (and, for the server commands, the built settings). Each returns
// the program's exit status.
#pragma once

#include "args.h"
#include "library.h"
#include "settings.h"

namespace cli {

int cmd_version(const library &lib, const options &o);
int cmd_test(const library &lib, const options &o, const settings &s);
int cmd_list(const library &lib, const options &o, const settings &s);
// Backs up every database of s, at most SQLKEEP_MAX_SESSIONS at a time.
int cmd_backup(const library &lib, const options &o, settings &s);

}  // namespace cli
