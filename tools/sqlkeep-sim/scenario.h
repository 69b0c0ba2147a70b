// The simulator's scenario file: logins, databases, edition, backup speed and
// Force Encryption, one setting per line. Parsing only; no files opened here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim.h"

namespace simtool {

struct login {
    std::string user, password;
};

struct scenario {
    std::vector<login> logins;              // empty: none given
    std::vector<tsrv::database> databases;  // empty: none given (the simulator's defaults)
    std::optional<std::string> edition;     // the text SERVERPROPERTY('Edition') answers
    bool express = false;                   // the edition refuses COMPRESSION (1844)
    std::optional<int> backup_ms;
    bool force_encryption = false;
    std::vector<std::string> folders;  // folders the server's file system has, as paths
    // Server certificates, asymmetric keys and credentials backups may name
    // (none given: the simulator's BackupCert, BackupKey and BackupCredential).
    std::vector<std::string> certificates, asymmetric_keys, credentials;
    std::optional<std::string> version;    // the product version, "16.0.4135.4" (below 11: no fn_hadr_*)
    bool msdb_unreadable = false;          // the login may not read msdb's backup history (229)
    bool pages_after_names = false;        // 4035 with the page count after the names
    std::vector<std::string> not_preferred;  // databases this replica is not the preferred backup replica of
    std::vector<std::string> read_only;      // read-only databases
};

// The text of SERVERPROPERTY('Edition') for an edition keyword (express,
// developer, standard, enterprise; any case), or nullopt for another word.
std::optional<std::string> edition_text(const std::string &keyword);

// The data and log files of a database of size_mb megabytes: one eighth of
// the pages (at least one) in the log, 128 pages of 8 KiB per megabyte.
std::vector<std::pair<std::string, int64_t>> database_files(const std::string &name, int size_mb);

// Parses the scenario text. Lines hold whitespace-separated words; a word
// may be double-quoted ("My DB", with \" and \\ inside); # starts a comment
// outside quotes; blank lines are skipped. False with the 1-based line number
// and the reason when a line is wrong (unknown keyword, missing or extra
// words, bad number, unknown recovery model or edition, duplicate name, a
// folder that is relative or has a ".." component, a damaged-page or inconsistent line for
// a database not given before it).
bool parse_scenario(const std::string &text, scenario &out, int &line_no, std::string &why);

}  // namespace simtool
