// Command-line parsing on getopt_long. Options are collected in the order
// given, then checked against the command: the command word may come before
// or after them, and --help wins over everything but a malformed option.
#include "args.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "cli.h"
#include "json.h"
#include "sqlkeep/options.h"

namespace cli {

namespace {

constexpr unsigned ON_VERSION = 1, ON_TEST = 2, ON_LIST = 4, ON_BACKUP = 8, ON_RUN = 16, ON_RESTORE = 32,
                   ON_DRILL = 64;
constexpr unsigned ON_RESTORES = ON_RESTORE | ON_DRILL;
constexpr unsigned ON_SERVER = ON_TEST | ON_LIST | ON_BACKUP | ON_RESTORES, ON_ALL = ON_VERSION | ON_SERVER | ON_RUN;

enum option_id : int {  // fixed type: OPT_TABLE + k values are valid too
    OPT_HELP = 1000,
    OPT_LIB,
    OPT_JSON,
    OPT_CONFIG,
    OPT_HOST,
    OPT_PORT,
    OPT_USER,
    OPT_LOGIN_TIMEOUT,
    OPT_ENCRYPT,
    OPT_TRUST_SERVER_CERTIFICATE,
    OPT_CA_FILE,
    OPT_HOST_NAME_IN_CERTIFICATE,
    OPT_CANCEL_TIMEOUT,
    OPT_SERVER,
    OPT_DATABASE,
    OPT_OUT,
    OPT_S3_ENDPOINT,
    OPT_S3_BUCKET,
    OPT_S3_PREFIX,
    OPT_S3_ACCESS_KEY,
    OPT_S3_SECRET_FILE,
    OPT_S3_REGION,
    OPT_S3_CA_FILE,
    OPT_NO_COMPRESSION,
    OPT_STRIPES,
    OPT_FILE_NAME,
    OPT_PASSWORD,  // refused: never on the command line
    OPT_PASSWORD_FILE,
    OPT_WINDOWS,
    OPT_AUTH,
    OPT_SPN,
    OPT_ACCESS_TOKEN_FILE,
    OPT_QUIET,
    OPT_VERSION,
    OPT_DATABASES,
    OPT_CHANGE_BACKUP_TYPE,
    OPT_REPORT,
    OPT_METRICS,
    OPT_INVENTORY,
    OPT_PARALLEL,
    OPT_FLEET_MEMBER,
    // restore and drill
    OPT_FROM_HISTORY,
    OPT_FROM,
    OPT_FROM_S3,
    OPT_SOURCE_SERVER,
    OPT_SOURCE_DATABASE,
    OPT_STOP_AT,
    OPT_STOP_AT_LSN,
    OPT_MOVE,
    OPT_DATA_FOLDER,
    OPT_LOG_FOLDER,
    OPT_REPLACE,
    OPT_NORECOVERY,
    OPT_STANDBY,
    OPT_PLAN_ONLY,
    OPT_SINGLE_USER,
    OPT_SCRATCH_DATABASE,
    OPT_POSITION,
    OPT_TABLE,     // OPT_TABLE + k: the flag of BACKUP_OPTIONS[k]; last
};

// One row describes an option for both stages of parse_args: the name, letter and takes_value feed
// getopt_long, while id and on steer the later check and apply_option.
struct option_def {
    const char *name;  // without the leading dashes
    char short_name;   // 0 when there is none
    bool takes_value;
    option_id id;
    unsigned on;  // ON_* bits of the commands it applies to
};

const option_def OPTION_DEFS[] = {
    {"help", 'h', false, OPT_HELP, ON_ALL},
    {"lib", 0, true, OPT_LIB, ON_ALL},
    {"json", 0, false, OPT_JSON, ON_ALL},
    {"config", 0, true, OPT_CONFIG, ON_SERVER},
    {"host", 0, true, OPT_HOST, ON_SERVER},
    {"port", 0, true, OPT_PORT, ON_SERVER},
    {"user", 0, true, OPT_USER, ON_SERVER},
    {"login-timeout", 0, true, OPT_LOGIN_TIMEOUT, ON_SERVER},
    {"encrypt", 0, true, OPT_ENCRYPT, ON_SERVER},
    {"trust-server-certificate", 0, false, OPT_TRUST_SERVER_CERTIFICATE, ON_SERVER},
    {"ca-file", 0, true, OPT_CA_FILE, ON_SERVER},
    {"host-name-in-certificate", 0, true, OPT_HOST_NAME_IN_CERTIFICATE, ON_SERVER},
    {"cancel-timeout", 0, true, OPT_CANCEL_TIMEOUT, ON_BACKUP | ON_RESTORES},
    {"server", 'S', true, OPT_SERVER, ON_SERVER},
    {"database", 0, true, OPT_DATABASE, ON_BACKUP | ON_RESTORES},
    {"databases", 0, true, OPT_DATABASES, ON_BACKUP},
    {"change-backup-type", 0, false, OPT_CHANGE_BACKUP_TYPE, ON_BACKUP},
    {"report", 0, true, OPT_REPORT, ON_RUN},
    {"metrics", 0, true, OPT_METRICS, ON_RUN},
    {"inventory", 0, true, OPT_INVENTORY, ON_RUN},
    {"parallel", 0, true, OPT_PARALLEL, ON_RUN},
    {"fleet-member", 0, true, OPT_FLEET_MEMBER, ON_RUN},  // the fleet's own child processes; not in the help
    {"out", 0, true, OPT_OUT, ON_BACKUP | ON_DRILL},
    {"s3-endpoint", 0, true, OPT_S3_ENDPOINT, ON_BACKUP | ON_RESTORES},
    {"s3-bucket", 0, true, OPT_S3_BUCKET, ON_BACKUP | ON_RESTORES},
    {"s3-prefix", 0, true, OPT_S3_PREFIX, ON_BACKUP | ON_RESTORES},
    {"s3-access-key", 0, true, OPT_S3_ACCESS_KEY, ON_BACKUP | ON_RESTORES},
    {"s3-secret-file", 0, true, OPT_S3_SECRET_FILE, ON_BACKUP | ON_RESTORES},
    {"s3-region", 0, true, OPT_S3_REGION, ON_BACKUP | ON_RESTORES},
    {"s3-ca-file", 0, true, OPT_S3_CA_FILE, ON_BACKUP | ON_RESTORES},
    {"no-compression", 0, false, OPT_NO_COMPRESSION, ON_BACKUP},
    {"stripes", 0, true, OPT_STRIPES, ON_BACKUP},
    {"file-name", 0, true, OPT_FILE_NAME, ON_BACKUP},
    {"password", 0, false, OPT_PASSWORD, ON_ALL},
    {"password-file", 0, true, OPT_PASSWORD_FILE, ON_SERVER},
    {"windows", 'E', false, OPT_WINDOWS, ON_SERVER},
    {"auth", 0, true, OPT_AUTH, ON_SERVER},
    {"spn", 0, true, OPT_SPN, ON_SERVER},
    {"access-token-file", 0, true, OPT_ACCESS_TOKEN_FILE, ON_SERVER},
    {"quiet", 'q', false, OPT_QUIET, ON_ALL},
    {"version", 0, false, OPT_VERSION, ON_ALL},
    {"from-history", 0, false, OPT_FROM_HISTORY, ON_RESTORE},
    {"from", 0, true, OPT_FROM, ON_RESTORE},
    {"from-s3", 0, false, OPT_FROM_S3, ON_RESTORES},
    {"source-server", 0, true, OPT_SOURCE_SERVER, ON_RESTORES},
    {"source-database", 0, true, OPT_SOURCE_DATABASE, ON_RESTORE},
    {"stop-at", 0, true, OPT_STOP_AT, ON_RESTORE},
    {"stop-at-lsn", 0, true, OPT_STOP_AT_LSN, ON_RESTORE},
    {"move", 0, true, OPT_MOVE, ON_RESTORES},
    {"data-folder", 0, true, OPT_DATA_FOLDER, ON_RESTORES},
    {"log-folder", 0, true, OPT_LOG_FOLDER, ON_RESTORES},
    {"replace", 0, false, OPT_REPLACE, ON_RESTORE},
    {"norecovery", 0, false, OPT_NORECOVERY, ON_RESTORE},
    {"standby", 0, true, OPT_STANDBY, ON_RESTORE},
    {"plan-only", 0, false, OPT_PLAN_ONLY, ON_RESTORE},
    {"single-user", 0, false, OPT_SINGLE_USER, ON_RESTORE},
    {"scratch-database", 0, true, OPT_SCRATCH_DATABASE, ON_DRILL},
    {"position", 0, true, OPT_POSITION, ON_DRILL},
};

// OPTION_DEFS and a row for each flag of the backup option table.
const std::vector<option_def> &all_defs() {
    static std::vector<option_def> defs;
    if (defs.empty()) {
        defs.assign(std::begin(OPTION_DEFS), std::end(OPTION_DEFS));
        for (size_t k = 0; k < BACKUP_OPTION_COUNT; k++) {
            const backup_option &o = BACKUP_OPTIONS[k];
            // --no-checksum and --credential shape a restore's statements too.
            const bool restores = strcmp(o.key, "checksum") == 0 || strcmp(o.key, "credential") == 0;
            if (o.flag != nullptr)
                defs.push_back({o.flag + 2, 0, o.flag_value != nullptr,
                                static_cast<option_id>(OPT_TABLE + static_cast<int>(k)),
                                ON_BACKUP | (restores ? ON_RESTORES : 0u)});
        }
    }
    return defs;
}

const char *const USAGE =
    "usage: sqlkeep COMMAND [OPTIONS]\n"
    "\n"
    "Back up Microsoft SQL Server databases over TDS with quorvex-sqlkeep.so.\n"
    "\n"
    "Commands:\n"
    "  version   print the library's version\n"
    "  test      log in and print the server's version and edition\n"
    "  list      list the online user databases with size and recovery model\n"
    "  backup    back up one or more databases to files on the server\n"
    "  run       run a backup plan file: its jobs in order, with a report and metrics\n"
    "  restore   restore a database from its backups, to a point in time if asked\n"
    "  drill     restore the newest backups as a scratch database, check it, drop it\n"
    "\n"
    "Run 'sqlkeep COMMAND --help' for the options of a command, 'sqlkeep --version'\n"
    "for the library's version.\n"
    "The password comes from --password-file, SQLKEEP_PASSWORD, the config file,\n"
    "or a prompt; never from the command line.\n";

const char *const CONNECTION_HELP =
    "Connection options:\n"
    "  --host HOST           server host name or address (default 127.0.0.1);\n"
    "                        HOST\\INSTANCE asks the SQL Server Browser (UDP 1434)\n"
    "                        for a named instance's port, HOST,PORT sets the port\n"
    "  -S HOST[\\INSTANCE][,PORT]  the same as --host\n"
    "  --port N              server TCP port (default 1433); wins over the forms\n"
    "                        of --host\n"
    "  --user NAME           SQL Server login name (required for SQL logins);\n"
    "                        DOMAIN\\name or name@REALM for a Windows login\n"
    "  -E, --windows         log in with the process's Kerberos credentials\n"
    "                        (ticket cache KRB5CCNAME, or keytab KRB5_CLIENT_KTNAME)\n"
    "  --auth KIND           sql (default), windows (Kerberos, else NTLM),\n"
    "                        kerberos, ntlm, or token (an Entra ID access token)\n"
    "  --spn NAME            the server's service principal name (default\n"
    "                        MSSQLSvc/HOST:PORT)\n"
    "  --access-token-file FILE  the access token for --auth token (else\n"
    "                        SQLKEEP_ACCESS_TOKEN, removed from the environment)\n"
    "  --login-timeout SEC   give up a login after SEC seconds (0: no limit; default 15)\n"
    "  --encrypt MODE        optional (default: TLS whenever the server offers it,\n"
    "                        certificate not checked), mandatory (TLS or no login,\n"
    "                        certificate checked) or strict (TDS 8.0: TLS first,\n"
    "                        certificate checked)\n"
    "  --trust-server-certificate  do not check the certificate (mandatory, strict)\n"
    "  --ca-file FILE        trusted roots (PEM) instead of the system's store\n"
    "  --host-name-in-certificate NAME  the name the certificate must carry\n"
    "                        (default: the host)\n"
    "  --config FILE         the library's JSON configuration document; options\n"
    "                        given on the command line override its values\n"
    "  --lib PATH            quorvex-sqlkeep.so to load (default: SQLKEEP_LIB, then\n"
    "                        the build tree, then the installed library)\n"
    "  --password-file FILE  read the password from the first line of FILE, which\n"
    "                        only its owner may read or write (chmod 600)\n"
    "  --json                print the library's JSON answer unchanged\n"
    "  -q, --quiet           print only results and errors, no progress\n"
    "\n"
    "Password: --password-file, else SQLKEEP_PASSWORD (removed from the\n"
    "environment at once), else \"password\" in the config file, else a prompt\n"
    "without echo when standard input is a terminal; with none of them the\n"
    "command stops.\n";

const char *const BACKUP_HELP =
    "Backup options:\n"
    "  --database DB         database to back up; repeat for several (each once)\n"
    "  --databases LIST      databases chosen on the server: USER_DATABASES,\n"
    "                        SYSTEM_DATABASES, ALL_DATABASES,\n"
    "                        AVAILABILITY_GROUP_DATABASES, names, % patterns and\n"
    "                        -exclusions, comma separated; the files go in --out's\n"
    "                        folder; databases that cannot be backed up now are\n"
    "                        skipped with the reason\n"
    "  --change-backup-type  a differential or log backup of a database without a\n"
    "                        full backup runs as a full\n"
    "  --out PATH            backup file, or a folder (several databases, a trailing\n"
    "                        separator, --stripes or --file-name): each database then\n"
    "                        goes to FOLDER/DB_TYPE_YYYYMMDD_HHMMSS.bak (.trn for log,\n"
    "                        _1of4 before the extension for stripes; UTC; a backslash\n"
    "                        when the folder holds one)\n"
    "  --stripes N           N files per database (a striped backup, 1 to 64)\n"
    "  --file-name TEMPLATE  the folder's file names from {database}, {type},\n"
    "                        {timestamp} and {stripe}\n"
    "  --s3-endpoint URL     back up into an S3 bucket instead (SQL Server 2022,\n"
    "                        https://HOST[:PORT], with --s3-bucket and\n"
    "                        --s3-access-key; needs --encrypt mandatory or strict)\n"
    "  --s3-bucket NAME      the bucket; --s3-prefix FOLDERS before the names\n"
    "  --s3-access-key KEY   the access key; the secret key comes from\n"
    "                        --s3-secret-file FILE or SQLKEEP_S3_SECRET\n"
    "  --s3-region REGION    the bucket's region, for the server's and the\n"
    "                        library's requests (default us-east-1)\n"
    "  --s3-ca-file FILE     roots for the library's own look at the objects\n"
    "  --no-compression      the same as --compression off\n"
    "  --cancel-timeout SEC  after Ctrl-C, wait SEC seconds for the server to\n"
    "                        acknowledge the cancel (default 5)\n";

// The table's flags, one line each (a long flag gets its help on the next line).
void print_table_help() {
    for (const backup_option &opt : BACKUP_OPTIONS) {
        if (opt.flag == nullptr) continue;
        // The flag followed by its value's placeholder, if it takes one.
        std::string left = std::string(opt.flag) + (opt.flag_value ? std::string(" ") + opt.flag_value : "");
        // Text of up to 20 characters fits the left column. With two spaces on each side, the help
        // starts at column 24, in line with the fixed help texts above.
        if (left.size() > 20) printf("  %s\n  %-20s  %s\n", left.c_str(), "", opt.help);
        else printf("  %-20s  %s\n", left.c_str(), opt.help);
    }
}

// The bucket's flags of restores and drills, and their cancel time-out.
const char *const RESTORE_S3_HELP =
    "  --s3-endpoint URL     restore from the S3 bucket the backups went into\n"
    "                        (SQL Server 2022, https://HOST[:PORT]; needs --encrypt\n"
    "                        mandatory or strict)\n"
    "  --s3-bucket NAME      the bucket; --s3-prefix FOLDERS as the backup had them\n"
    "  --s3-access-key KEY   the access key; the secret key comes from\n"
    "                        --s3-secret-file FILE or SQLKEEP_S3_SECRET\n"
    "  --s3-region REGION    the bucket's region, for the server's and the\n"
    "                        library's requests (default us-east-1)\n"
    "  --s3-ca-file FILE     roots for the library's own requests to the bucket\n"
    "  --from-s3             plan from the bucket's own listing of\n"
    "                        PREFIX/SERVER/DATABASE/ and the objects' headers, not\n"
    "                        msdb (without it: msdb's sets in the bucket, else the\n"
    "                        listing)\n"
    "  --source-server NAME  the listing's SERVER folder (default: this server's\n"
    "                        @@SERVERNAME)\n"
    "  --cancel-timeout SEC  after Ctrl-C, wait SEC seconds for the server to\n"
    "                        acknowledge the cancel (default 5)\n";

const char *const RESTORE_HELP =
    "Restore options:\n"
    "  --database DB         the database to create or overwrite\n"
    "  --source-database DB  the database whose backups are restored (default: DB)\n"
    "  --from-history        plan from this server's msdb history (the default)\n"
    "  --from FILE           plan from the files' own headers (RESTORE HEADERONLY);\n"
    "                        repeat for every file, stripes included\n"
    "  --stop-at TIME        restore to this time (yyyy-mm-ddThh:mm:ss[.fff], the\n"
    "                        server's clock)\n"
    "  --stop-at-lsn LSN     restore to this log sequence number\n"
    "  --move LOGICAL=PATH   put the file LOGICAL at PATH; repeat for several\n"
    "  --data-folder DIR     put the data files in DIR as DB.mdf, DB_2.ndf, ...\n"
    "  --log-folder DIR      put the log files in DIR as DB_log.ldf (default: the\n"
    "                        data folder)\n"
    "  --replace             overwrite an existing database (WITH REPLACE)\n"
    "  --norecovery          leave the database RESTORING for more logs\n"
    "  --standby FILE        leave it read-only in STANDBY, the undo file FILE\n"
    "  --plan-only           show the plan, restore nothing\n"
    "  --single-user         end the other sessions of the database first\n"
    "                        (SET SINGLE_USER WITH ROLLBACK IMMEDIATE)\n"
    "  --no-checksum         restore without CHECKSUM\n";

const char *const DRILL_HELP =
    "Drill options:\n"
    "  --database DB         the database whose newest backups are restored\n"
    "  --out FILE --position N  the backup set N of FILE (and the chain up to it)\n"
    "                        instead of the newest from msdb\n"
    "  --scratch-database NAME  the scratch database (default DB_drill_UTCTIME)\n"
    "  --data-folder DIR, --log-folder DIR, --move LOGICAL=PATH  where its files\n"
    "                        go (default: the server's default folders)\n"
    "  --no-checksum         restore without CHECKSUM\n";

const char *const EXIT_HELP =
    "\nExit status: 0 all done; 1 a backup or the command failed, or the output\n"
    "could not be written; 2 usage, configuration or password; 3 cannot connect\n"
    "or log in; 4 some databases done and some failed; 130 (SIGINT), 143\n"
    "(SIGTERM) or 129 (SIGHUP) interrupted, running backups cancelled.\n";

// Reads a whole decimal number within lo and hi; trailing text such as "12x" fails because end
// stops at the x. On failure out is unchanged. The bounds must themselves fit an int, or the cast
// below could change the value.
bool parse_int(const std::string &s, long lo, long hi, int &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

command_t command_named(const std::string &s) {
    if (s == "version") return CMD_VERSION;
    if (s == "test") return CMD_TEST;
    if (s == "list") return CMD_LIST;
    if (s == "backup") return CMD_BACKUP;
    if (s == "run") return CMD_RUN;
    if (s == "restore") return CMD_RESTORE;
    if (s == "drill") return CMD_DRILL;
    return CMD_NONE;
}

unsigned command_bit(command_t c) {
    switch (c) {
    case CMD_VERSION: return ON_VERSION;
    case CMD_TEST: return ON_TEST;
    case CMD_LIST: return ON_LIST;
    case CMD_BACKUP: return ON_BACKUP;
    case CMD_RUN: return ON_RUN;
    case CMD_RESTORE: return ON_RESTORE;
    case CMD_DRILL: return ON_DRILL;
    case CMD_NONE: break;
    }
    return ON_ALL;
}

// The value getopt_long returns for d: its short letter, else its id.
int getopt_val(const option_def &d) { return d.short_name ? static_cast<int>(d.short_name) : static_cast<int>(d.id); }

// Inverse of getopt_val, used for both the return value of getopt_long and optopt. Null means that
// the value belongs to no known option.
const option_def *def_of_val(int val) {
    for (const auto &d : all_defs())
        if (getopt_val(d) == val) return &d;
    return nullptr;
}

// The option as the user wrote it, without an inline value: "--port".
std::string written_name(const char *arg) {
    // arg may be null when there was no argument left to point at. From "--port=70000" only
    // "--port" is kept.
    std::string a = arg ? arg : "";
    size_t eq = a.find('=');
    return eq == std::string::npos ? a : a.substr(0, eq);
}

// The JSON value a backup option's flag puts in the document, or an empty
// text after a usage error was printed.
std::string flag_value_json(const backup_option &o, const std::string &v, command_t cmd) {
    if (o.flag_value == nullptr) {
        if (o.kind == OPT_SWITCH) return o.flag_sets ? "true" : "false";
        return json_quote(o.words[o.flag_sets]);
    }
    switch (o.kind) {
    case OPT_CHOICE:
        // The flag's words ("diff"), and the document's own where they are
        // texts ("differential"): what the key takes, the flag takes too.
        for (int k = 0; k < OPT_WORDS; k++) {
            if (o.words[k] == nullptr) continue;
            std::string w = o.words[k];
            const bool literal = w == "true" || w == "false";
            if ((o.flag_words[k] == nullptr || v != o.flag_words[k]) && (literal || v != w)) continue;
            return literal ? w : json_quote(w);
        }
        usage_error(std::string("option ") + o.flag + " takes " + o.flag_value + ", not '" + v + "'", cmd);
        return "";
    case OPT_COUNT: {
        int n = 0;
        if (!parse_int(v, o.lo, o.hi, n) || n % o.step != 0) {
            usage_error(std::string("option ") + o.flag + " takes " + o.help, cmd);
            return "";
        }
        return std::to_string(n);
    }
    default:
        if (v.empty()) {
            usage_error(std::string("option ") + o.flag + " needs a non-empty value", cmd);
            return "";
        }
        return json_quote(v);
    }
}

// Stores one option in o; 0, or EXIT_USAGE after saying why not.
int apply_option(const option_def &d, const std::string &v, options &o) {
    const std::string name = std::string("--") + d.name;
    switch (d.id) {
    case OPT_HELP: break;
    case OPT_PASSWORD: break;  // refused while parsing
    case OPT_LIB: o.lib = v; break;
    case OPT_JSON: o.json = true; break;
    case OPT_CONFIG: o.config = v; break;
    case OPT_HOST: o.host = v; break;
    case OPT_SERVER: o.host = v; break;
    case OPT_USER: o.user = v; break;
    case OPT_OUT: o.out = v; break;
    case OPT_S3_ENDPOINT: o.s3["endpoint"] = v; break;
    case OPT_S3_BUCKET: o.s3["bucket"] = v; break;
    case OPT_S3_PREFIX: o.s3["prefix"] = v; break;
    case OPT_S3_ACCESS_KEY: o.s3["access_key"] = v; break;
    case OPT_S3_SECRET_FILE: o.s3["secret_key_file"] = v; break;
    case OPT_S3_REGION: o.s3["region"] = v; break;
    case OPT_S3_CA_FILE: o.s3["ca_file"] = v; break;
    case OPT_DATABASE:
        // The server compares names without case: twice would be two
        // backups of one database at once, into one file.
        for (const auto &given : o.databases)
            if (strcasecmp(given.c_str(), v.c_str()) == 0) return usage_error("database '" + v + "' is given twice", o.cmd);
        o.databases.push_back(v);
        break;
    case OPT_DATABASES:
        if (!o.database_list.empty()) return usage_error("--databases is given twice", o.cmd);
        o.database_list = v;
        break;
    case OPT_CHANGE_BACKUP_TYPE: o.change_backup_type = true; break;
    case OPT_REPORT: o.report = v; break;
    case OPT_METRICS: o.metrics = v; break;
    case OPT_INVENTORY: o.inventory = v; break;
    case OPT_PARALLEL:
        if (!parse_int(v, 1, 64, o.parallel)) return usage_error("--parallel needs a number from 1 to 64", o.cmd);
        break;
    case OPT_FLEET_MEMBER:
        if (!parse_int(v, 0, 100000, o.fleet_member)) return usage_error("--fleet-member needs a number", o.cmd);
        break;
    case OPT_NO_COMPRESSION: o.no_compression = true; break;
    case OPT_TRUST_SERVER_CERTIFICATE: o.trust_server_certificate = true; break;
    case OPT_CA_FILE: o.ca_file = v; break;
    case OPT_HOST_NAME_IN_CERTIFICATE: o.cert_name = v; break;
    case OPT_ENCRYPT:
        if (v != "optional" && v != "mandatory" && v != "strict")
            return usage_error("--encrypt needs optional, mandatory or strict", o.cmd);
        o.encrypt = v;
        break;
    case OPT_PASSWORD_FILE: o.password_file = v; break;
    case OPT_WINDOWS: o.auth = "windows"; break;
    case OPT_AUTH:
        if (v != "sql" && v != "windows" && v != "kerberos" && v != "ntlm" && v != "token")
            return usage_error("--auth needs sql, windows, kerberos, ntlm or token", o.cmd);
        o.auth = v == "token" ? "access_token" : v;
        break;
    case OPT_SPN: o.spn = v; break;
    case OPT_ACCESS_TOKEN_FILE: o.access_token_file = v; break;
    case OPT_QUIET: o.quiet = true; break;
    case OPT_VERSION: o.version = true; break;
    case OPT_FILE_NAME: o.file_name = v; break;
    case OPT_STRIPES:
        if (!parse_int(v, 1, MAX_STRIPES, o.stripes))
            return usage_error("--stripes needs a number from 1 to " + std::to_string(MAX_STRIPES), o.cmd);
        break;
    case OPT_FROM_HISTORY: o.restore_values.emplace_back("from", "\"history\""); break;
    case OPT_FROM: o.from.push_back(v); break;
    case OPT_FROM_S3: o.restore_values.emplace_back("from", "\"bucket\""); break;
    case OPT_SOURCE_SERVER: o.restore_values.emplace_back("source_server", json_quote(v)); break;
    case OPT_SOURCE_DATABASE: o.restore_values.emplace_back("source_database", json_quote(v)); break;
    case OPT_STOP_AT: o.restore_values.emplace_back("stop_at", json_quote(v)); break;
    case OPT_STOP_AT_LSN: o.restore_values.emplace_back("stop_at_lsn", json_quote(v)); break;
    case OPT_MOVE: {
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
            return usage_error("--move needs LOGICAL=PATH, not '" + v + "'", o.cmd);
        o.moves.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        break;
    }
    case OPT_DATA_FOLDER: o.restore_values.emplace_back("data_folder", json_quote(v)); break;
    case OPT_LOG_FOLDER: o.restore_values.emplace_back("log_folder", json_quote(v)); break;
    case OPT_REPLACE: o.restore_values.emplace_back("replace", "true"); break;
    case OPT_NORECOVERY: o.restore_values.emplace_back("finish", "\"norecovery\""); break;
    case OPT_STANDBY:
        o.restore_values.emplace_back("finish", "\"standby\"");
        o.restore_values.emplace_back("standby_file", json_quote(v));
        break;
    case OPT_PLAN_ONLY: o.restore_values.emplace_back("plan_only", "true"); break;
    case OPT_SINGLE_USER: o.restore_values.emplace_back("single_user", "true"); break;
    case OPT_SCRATCH_DATABASE: o.restore_values.emplace_back("scratch_database", json_quote(v)); break;
    case OPT_POSITION: {
        int n;
        if (!parse_int(v, 1, 32767, n)) return usage_error("--position needs a number from 1 to 32767", o.cmd);
        o.restore_values.emplace_back("position", std::to_string(n));
        break;
    }
    default: break;  // OPT_TABLE + k, below
    case OPT_PORT: {
        int p;
        if (!parse_int(v, 1, 65535, p)) return usage_error("--port needs a number from 1 to 65535", o.cmd);
        o.port = p;
        break;
    }
    case OPT_CANCEL_TIMEOUT: {
        int t;
        if (!parse_int(v, 0, 2147483, t))
            return usage_error("--cancel-timeout needs a whole number of seconds", o.cmd);
        o.cancel_timeout = t;
        break;
    }
    case OPT_LOGIN_TIMEOUT: {
        int t;
        if (!parse_int(v, 0, 2147483, t))
            return usage_error("--login-timeout needs a whole number of seconds (0: no limit)", o.cmd);
        o.login_timeout = t;
        break;
    }
    }
    if (d.id >= OPT_TABLE) {
        const backup_option &opt = BACKUP_OPTIONS[d.id - OPT_TABLE];
        std::string value = flag_value_json(opt, v, o.cmd);
        if (value.empty()) return EXIT_USAGE;
        o.backup_values.emplace_back(opt.key, value);
    }
    if ((d.id == OPT_HOST || d.id == OPT_SERVER || d.id == OPT_USER || d.id == OPT_OUT || d.id == OPT_DATABASE ||
         d.id == OPT_CA_FILE || d.id == OPT_HOST_NAME_IN_CERTIFICATE || d.id == OPT_PASSWORD_FILE ||
         d.id == OPT_FROM || d.id == OPT_SOURCE_DATABASE || d.id == OPT_STOP_AT || d.id == OPT_STOP_AT_LSN ||
         d.id == OPT_DATA_FOLDER || d.id == OPT_LOG_FOLDER || d.id == OPT_STANDBY || d.id == OPT_SCRATCH_DATABASE ||
         d.id == OPT_SOURCE_SERVER) &&
        v.empty())
        return usage_error("option " + name + " needs a non-empty value", o.cmd);
    return 0;
}

}  // namespace

void print_help(command_t cmd) {
    switch (cmd) {
    case CMD_VERSION:
        printf("usage: sqlkeep version [--lib PATH] [--json]\n"
               "       sqlkeep --version\n\n"
               "Prints the version of the loaded quorvex-sqlkeep.so.\n");
        break;
    case CMD_TEST:
        printf("usage: sqlkeep test --user NAME [OPTIONS]\n\n"
               "Logs in and prints the server's product version and edition.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_LIST:
        printf("usage: sqlkeep list --user NAME [OPTIONS]\n\n"
               "Lists the online user databases: name, size in MB, recovery model.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_BACKUP:
        printf("usage: sqlkeep backup --user NAME --database DB [--database DB2 ...] --out PATH [OPTIONS]\n\n"
               "Backs up each database with BACKUP DATABASE (or BACKUP LOG) ... WITH STATS = 5\n"
               "and checks the written backup with RESTORE VERIFYONLY. Paths are on the server.\n"
               "Up to four databases run at the same time, the rest wait their turn.\n\n"
               "%s",
               BACKUP_HELP);
        print_table_help();
        printf("\nProgress goes to standard error: a bar per database on a terminal, one\n"
               "line per change otherwise, each line starting with its UTC time\n"
               "(2026-01-31T02:00:05Z); none with --quiet. With --json each result answer\n"
               "is printed on standard output, one per line. SIGINT, SIGTERM and SIGHUP\n"
               "cancel the running backups, wait up to --cancel-timeout for the server to\n"
               "acknowledge each, then free them.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_RUN:
        printf("usage: sqlkeep run PLAN.json [--report FILE] [--metrics FILE]\n"
               "                  [--inventory SERVERS.json [--parallel N]] [OPTIONS]\n\n"
               "Runs the jobs of a backup plan file in order, each on its server with up to\n"
               "four sessions at a time (the plan's format is in the README). The exit\n"
               "status is the backup command's, over every database of every job.\n\n"
               "Options:\n"
               "  --report FILE         one JSON document of the run: each job, each\n"
               "                        database's result, skipped and changed ones, the\n"
               "                        deleted files, the times (written whole, also when\n"
               "                        the run fails)\n"
               "  --metrics FILE        the run's metrics in the Prometheus text format,\n"
               "                        written to a temporary name and renamed (the node\n"
               "                        exporter's textfile collector reads FILE)\n"
               "  --inventory FILE      run the plan against each server of FILE, each in a\n"
               "                        process of its own, and give one summary\n"
               "  --parallel N          servers at a time with --inventory (default 1)\n"
               "  -q, --quiet           print only results and errors\n"
               "  --json                print each result answer of the library\n%s",
               EXIT_HELP);
        break;
    case CMD_RESTORE:
        printf("usage: sqlkeep restore --user NAME --database DB [--from-history | --from FILE ...]\n"
               "       [--stop-at TIME | --stop-at-lsn LSN] [--move LOGICAL=PATH ...]\n"
               "       [--data-folder DIR --log-folder DIR] [--replace] [--norecovery | --standby FILE]\n"
               "       [--plan-only] [OPTIONS]\n\n"
               "Plans the restore from msdb (or the files' headers): the newest full backup\n"
               "before the stop point, its newest differential, then the log backups in\n"
               "order; runs each step with RESTORE DATABASE or RESTORE LOG ... WITH STATS = 5\n"
               "and reports the state the server left the database in (online, restoring,\n"
               "standby). Paths are on the server.\n\n%s%s",
               RESTORE_HELP, RESTORE_S3_HELP);
        printf("\nProgress goes to standard error, a bar with the step on a terminal, one\n"
               "line per change otherwise; none with --quiet. With --json the result answer\n"
               "is printed on standard output. SIGINT, SIGTERM and SIGHUP cancel the\n"
               "restore; the database is then left RESTORING.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_DRILL:
        printf("usage: sqlkeep drill --user NAME --database DB [--out FILE --position N]\n"
               "       [--scratch-database NAME] [--data-folder DIR --log-folder DIR] [OPTIONS]\n\n"
               "Proves a backup: restores it (and the chain it needs) as a scratch database,\n"
               "runs DBCC CHECKDB ... WITH NO_INFOMSGS, ALL_ERRORMSGS, and drops the scratch\n"
               "database whatever happened. Ends 0 only when the restore and the check were\n"
               "clean.\n\n%s%s",
               DRILL_HELP, RESTORE_S3_HELP);
        printf("\n%s%s", CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_NONE: fputs(USAGE, stdout); break;
    }
}

int usage_error(const std::string &text, command_t cmd) {
    error_line(text);
    static const char *const names[] = {"", "version", "test", "list", "backup", "run", "restore", "drill"};
    if (cmd == CMD_NONE) log_line("Try 'sqlkeep --help'.");
    else log_line(std::string("Try 'sqlkeep ") + names[cmd] + " --help'.");
    return EXIT_USAGE;
}

int parse_args(int argc, char **argv, options &o) {
    // "-" first: words come back in order as 1; ":" next: a missing value
    // comes back as ':' and getopt itself prints nothing.
    std::string shorts = "-:";
    std::vector<option> longs;
    for (const auto &d : all_defs()) {
        longs.push_back({d.name, d.takes_value ? required_argument : no_argument, nullptr, getopt_val(d)});
        if (d.short_name) {
            shorts += d.short_name;
            if (d.takes_value) shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    struct given {
        const option_def *def;
        std::string value;
    };
    std::vector<given> seen;
    opterr = 0;
    optind = 0;  // a full rescan, as on the first call
    for (;;) {
        int prev = optind > 0 ? optind : 1;
        int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        const char *arg = prev < argc ? argv[prev] : nullptr;
        if (c == 1) {
            std::string a = optarg;
            if (o.cmd == CMD_RUN && o.plan.empty()) {
                o.plan = a;
                continue;
            }
            if (o.cmd != CMD_NONE) return usage_error("unexpected argument '" + a + "'", o.cmd);
            o.cmd = command_named(a);
            if (o.cmd == CMD_NONE) return usage_error("unknown command '" + a + "'", CMD_NONE);
            continue;
        }
        const option_def *def = (c == '?' || c == ':') ? def_of_val(optopt) : def_of_val(c);
        if (def && def->id == OPT_PASSWORD)
            return usage_error("the password is never taken from the command line: set SQLKEEP_PASSWORD, "
                               "put it in the --config file, or type it at the prompt",
                               o.cmd);
        if (c == ':') return usage_error("option " + written_name(arg) + " needs a value", o.cmd);
        if (c == '?') {
            if (def && !def->takes_value) return usage_error("option " + written_name(arg) + " takes no value", o.cmd);
            return usage_error("unknown option '" + written_name(arg) + "'", o.cmd);
        }
        seen.push_back({def, optarg ? optarg : ""});
    }
    for (int i = optind; i < argc; i++) {  // the words after "--"
        std::string a = argv[i];
        if (o.cmd == CMD_RUN && o.plan.empty()) {
            o.plan = a;
            continue;
        }
        if (o.cmd != CMD_NONE) return usage_error("unexpected argument '" + a + "'", o.cmd);
        o.cmd = command_named(a);
        if (o.cmd == CMD_NONE) return usage_error("unknown command '" + a + "'", CMD_NONE);
    }
    for (const auto &g : seen) {
        if (g.def->id == OPT_HELP) o.help = true;
        if (g.def->id == OPT_VERSION && o.cmd == CMD_NONE) o.cmd = CMD_VERSION;
    }
    if (o.help) return 0;
    if (o.cmd == CMD_NONE) return usage_error("no command given", CMD_NONE);
    if (o.cmd == CMD_RUN && o.plan.empty()) return usage_error("no plan file: sqlkeep run PLAN.json", o.cmd);
    for (const auto &g : seen) {
        if (!(g.def->on & command_bit(o.cmd)))
            return usage_error(std::string("option --") + g.def->name + " does not apply to this command", o.cmd);
        if (int rc = apply_option(*g.def, g.value, o); rc != 0) return rc;
    }
    return 0;
}

}  // namespace cli
