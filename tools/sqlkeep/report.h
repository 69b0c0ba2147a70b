// What a plan run leaves behind: the report (one JSON document per run) and
// the metrics (Prometheus text format), each written whole under a
// temporary name and renamed over the file, so a reader never sees half.
#pragma once

#include <string>
#include <vector>

#include "progress.h"

namespace cli {

// One job of a plan as it ran on one server.
struct job_run {
    std::string name;    // the plan's name for it, or "job N"
    std::string server;  // as messages name it
    int status = 0;      // its exit status
    std::vector<job> databases;
};

struct run_record {
    std::string plan;
    long long started_unix_ms = 0, finished_unix_ms = 0;
    int status = 0;
    std::string error;  // why the run stopped before its jobs (a plan that cannot be read ...)
    std::vector<job_run> jobs;
};

// The report document of a run.
std::string report_json(const run_record &r);

// The metrics of a run in the Prometheus text format. previous is the last
// metrics file's text (empty when none): a database's last success time
// stays as it was when this run did not back it up.
std::string metrics_text(const run_record &r, const std::string &previous);

// Writes text to path through a temporary file in the same folder
// (".NAME.tmp.PID"), flushed to disk, then renamed over path. false with
// err when it could not; the temporary file is removed then.
bool write_atomically(const std::string &path, const std::string &text, std::string &err);

// The text of a file, empty when it cannot be read.
std::string read_text(const std::string &path);

// Milliseconds since the epoch, now.
long long unix_ms_now();

}  // namespace cli
