// The command line's words and options: one table of options read with
// getopt_long, the record they fill, the help texts and usage errors.
// Adding an option is one row in OPTION_DEFS (args.cpp) and one case in
// apply_option; a backup option is a row of the library's option table
// (sqlkeep/options.h), whose flag is read here without a case of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

enum command_t { CMD_NONE, CMD_VERSION, CMD_TEST, CMD_LIST, CMD_BACKUP, CMD_RUN, CMD_RESTORE, CMD_DRILL };

// What the command line asked for.
struct options {
    command_t cmd = CMD_NONE;
    bool help = false;
    std::string lib, config;
    std::optional<std::string> host, user, out, password_file;
    std::optional<int> port, login_timeout, cancel_timeout;
    std::optional<std::string> encrypt, ca_file, cert_name;  // cert_name: --host-name-in-certificate
    // The --s3-* flags by the s3 object's member they set (endpoint, bucket, ...).
    std::map<std::string, std::string> s3;
    // Windows logins and access tokens: the configuration's authentication
    // ("sql", "windows", "kerberos", "ntlm", "access_token"), spn, and
    // where the access token is read from.
    std::optional<std::string> auth, spn, access_token_file;
    bool trust_server_certificate = false;
    std::vector<std::string> databases;
    bool no_compression = false, json = false;
    bool quiet = false;    // results and errors only, no progress
    bool version = false;  // --version: print the library's version whatever the command
    // Backup options set by the flags of the option table: key, JSON value.
    std::vector<std::pair<std::string, std::string>> backup_values;
    int stripes = 0;        // --stripes: files per database, 0 when not given
    std::string file_name;  // --file-name: the folder mode's name template
    std::string database_list;        // --databases: a selection list (selection.h)
    bool change_backup_type = false;  // --change-backup-type
    // run: the plan file, where the report and the metrics go, the fleet.
    std::string plan, report, metrics, inventory;
    int parallel = 1;
    int fleet_member = -1;  // --fleet-member N: this process runs the plan on the inventory's server N
    // restore and drill: the library's restore keys, as JSON values (key, value).
    std::vector<std::pair<std::string, std::string>> restore_values;
    std::vector<std::string> from;                            // --from FILE, in order
    std::vector<std::pair<std::string, std::string>> moves;   // --move LOGICAL=PATH
};

// Fills o from argv. 0 when the line is usable, EXIT_USAGE after printing why not.
int parse_args(int argc, char **argv, options &o);

// The help of a command (CMD_NONE: the program's) on standard output.
void print_help(command_t cmd);

// Prints text and the hint to the command's help; always EXIT_USAGE.
int usage_error(const std::string &text, command_t cmd);

}  // namespace cli
