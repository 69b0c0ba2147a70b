// A backup plan file read into jobs, and its jobs run in order (plan.cpp);
// the fleet (fleet.cpp) runs the same plan on each server of an inventory.
#pragma once

#include <deque>
#include <string>

#include "args.h"
#include "json.h"
#include "library.h"
#include "password.h"
#include "report.h"
#include "settings.h"

namespace cli {

// One job of a plan: its server, databases and options as the backup
// command's settings, and where its password comes from.
struct plan_job {
    std::string name;
    settings s;
    std::string file_name;
    std::string password_file, password_env;
};

// Reads the plan file path into jobs; server (an inventory's entry, or
// null) overrides each job's connection keys. 0, or EXIT_USAGE with err
// naming the file, the line and the key.
int read_plan(const std::string &path, const json *server, std::deque<plan_job> &jobs, std::string &err);

// Runs jobs in order into rec after reading every password (none missing,
// or nothing runs: EXIT_USAGE). The status over every database; 128 + the
// signal after an interruption, which stops the jobs after it.
int run_plan_jobs(const library &lib, const options &o, std::deque<plan_job> &jobs, const secret &env_password,
                  run_record &rec);

// The fleet: every server of o.inventory in a process of its own.
int run_fleet(const library &lib, const options &o, secret &env_password, run_record &rec);

}  // namespace cli
