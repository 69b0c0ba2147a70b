// The configuration document: the record it is parsed into and the parser.
// Parsing only; which fields are required is decided by the callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlkeep/s3_target.h"

// Bits of backup_config::cut: the text fields whose value did not fit.
constexpr uint32_t CUT_HOST = 1u << 0;
constexpr uint32_t CUT_USER = 1u << 1;
constexpr uint32_t CUT_PASSWORD = 1u << 2;
constexpr uint32_t CUT_DATABASE = 1u << 3;
constexpr uint32_t CUT_OUT_PATH = 1u << 4;
constexpr uint32_t CUT_CA_FILE = 1u << 5;
constexpr uint32_t CUT_CERT_NAME = 1u << 6;
constexpr uint32_t CUT_TRACE = 1u << 7;
constexpr uint32_t CUT_SPN = 1u << 8;
constexpr uint32_t CUT_REALM = 1u << 9;
constexpr uint32_t CUT_ACCESS_TOKEN = 1u << 10;

// An Entra ID access token: a few kilobytes of base64url text.
constexpr size_t ACCESS_TOKEN_CAP = 12288;

constexpr int32_t DEFAULT_PORT = 1433;

// Values of backup_config::backup_type, in the order of the words of its key.
constexpr int32_t BACKUP_FULL = 0;
constexpr int32_t BACKUP_DIFFERENTIAL = 1;
constexpr int32_t BACKUP_LOG = 2;
// Values of backup_config::compression.
constexpr int32_t COMPRESSION_OFF = 0;
constexpr int32_t COMPRESSION_ON = 1;
constexpr int32_t COMPRESSION_AUTO = 2;  // where the server's edition can compress

constexpr int MAX_STRIPES = 64;
// The stripes of out_path, each terminated, one after the other.
constexpr size_t PATHS_CAP = 8192;
constexpr size_t PATH_CAP = 1024;
// A sysname of 128 UTF-16 units takes at most 384 bytes of UTF-8.
constexpr size_t SYSNAME_CAP = 385;
constexpr size_t DESCRIPTION_CAP = 766;  // 255 units
constexpr size_t REFUSAL_CAP = 128;
constexpr size_t IGNORED_KEYS_CAP = 1024;  // the ignored keys, escaped, as the inside of a JSON array
constexpr size_t TRACE_PATH_CAP = 1024;
constexpr int32_t DEFAULT_LOGIN_TIMEOUT_S = 15;
constexpr int32_t DEFAULT_QUERY_TIMEOUT_S = 60;
constexpr int32_t DEFAULT_CANCEL_TIMEOUT_S = 5;
// The largest time-out in seconds whose milliseconds fit a 32-bit int.
constexpr int32_t MAX_TIMEOUT_S = 2147483;

// The parsed document, copied whole into a session slot. Texts are UTF-8,
// always terminated, cut on a character boundary when they do not fit.
struct backup_config {
    char host[256];
    int32_t port;
    char user[128];
    char password[256];
    char database[SYSNAME_CAP];
    char out_path[PATH_CAP];  // the first (or only) stripe
    int32_t compression;      // COMPRESSION_*
    int32_t copy_only;
    int32_t verify;
    int32_t login_timeout;  // seconds, 0: no limit
    int32_t query_timeout;  // seconds, 0: no limit
    uint32_t cut;           // CUT_* bits
    int32_t cancel_timeout; // seconds a cancelled statement waits for the server's acknowledgement
    int32_t port_given;     // 1 when the document had a port key: it wins over the host's forms
    int32_t only_preferred_replica;  // 1: skip the backup where this replica is not the preferred one
    // The backup options of options.h beyond the first ones.
    int32_t backup_type;        // BACKUP_*
    int32_t checksum;
    int32_t init;
    int32_t max_transfer_size;  // bytes, 0: not sent
    int32_t buffer_count;       // 0: not sent
    int32_t encryption_algorithm;  // 0: none, else the index of its word
    int32_t dry_run;            // build the statements, send none but the edition check
    int32_t cleanup_hours;      // 0: no cleanup; else delete older files of the kind after a verified backup
    int32_t cleanup_dry_run;    // 1: list what the cleanup would delete, delete nothing
    int32_t stripe_count;       // paths in `paths`, 1 to MAX_STRIPES once out_path is given
    int32_t url;                // 1: the stripes are URLs (TO URL)
    char paths[PATHS_CAP];      // every stripe, each terminated, in order
    char name[SYSNAME_CAP];
    char description[DESCRIPTION_CAP];
    char credential[SYSNAME_CAP];
    char encryption_certificate[SYSNAME_CAP];
    char encryption_asymmetric_key[SYSNAME_CAP];
    // Empty when every backup option is valid; else why the first one that
    // is not was refused ("invalid backup_type", ...). Only sqlkeep_start
    // refuses a document for it.
    char refused[REFUSAL_CAP];
    int32_t refused_code;  // its code (codes.h), 0 while nothing is refused
    // Encryption: "encrypt" as a tds_encrypt_mode (0 optional, 1 mandatory,
    // 2 strict) and trust_server_certificate as 0 or 1; -1 when the
    // document's value is none of these (refused, never defaulted).
    int32_t encrypt;
    int32_t trust_server_certificate;
    char ca_file[1024];                  // PEM roots; empty: the system's store
    char host_name_in_certificate[256];  // empty: host
    char trace[TRACE_PATH_CAP];          // the trace file; empty: SQLKEEP_TRACE, else none
    // The document's keys that were skipped as unknown, each once, escaped
    // and quoted, separated by commas ("encrpyt","x"); ignored_cut is 1 when
    // some did not fit.
    char ignored_keys[IGNORED_KEYS_CAP];
    int32_t ignored_cut;
    // How the login authenticates: a tds_auth_kind (0 sql, 1 windows,
    // 2 kerberos, 3 ntlm, 4 access_token), -1 for another value (refused).
    int32_t authentication;
    char spn[512];    // empty: MSSQLSvc/<host>:<port>
    char realm[256];  // empty: krb5.conf's default realm
    char access_token[ACCESS_TOKEN_CAP];  // a secret: wiped with the password
    s3_target s3;  // the s3 object (s3_target.h); its secret_key is wiped with the password
};

struct tds_security;

// Whether the login needs a user name (SQL logins do; Windows logins may
// use the process's own credentials, access tokens none).
inline bool config_needs_user(const backup_config *cfg) { return cfg->authentication == 0; }

// Wipes the secrets of cfg: the password and the access token.
void wipe_secrets(backup_config *cfg);

// Fills sec from cfg (its texts point into cfg).
void security_of(const backup_config *cfg, tds_security *sec);

// Fills cfg with the defaults, then with the known keys of the
// NUL-terminated document text. 0 when accepted; -1 (cfg holding only the
// defaults) for a text that is not exactly one well-formed JSON object
// (RFC 8259, white space around it) in well-formed UTF-8, that needs more
// than 256 tokens, whose strings hold a lone surrogate escape or \u0000, or
// where a known key's value is an object or array. Unknown keys with any
// well-formed value are skipped and listed in ignored_keys. A null value is
// the key's absence: the key's default, also over an earlier member. A port that is not a JSON integer from 1 to
// 65535 is stored as 0. text must not be null. A backup option (options.h)
// whose value is of the wrong kind or out of range (an array only for
// out_path) leaves its default and sets cfg->refused; the result is still 0.
int parse_config(const char *text, backup_config *cfg);

// What every caller refuses in an accepted document: "invalid port" for a
// port outside 1 to 65535, "host, user or password too long" when one of
// them was cut, "invalid encrypt" for an encrypt that is not "optional",
// "mandatory" or "strict", "invalid trust_server_certificate" for one that
// is not true or false, "ca_file too long" and "host_name_in_certificate too
// long" or "trace too long" when one was cut; "invalid authentication" for
// a value that is not "sql", "windows", "kerberos", "ntlm" or
// "access_token", "spn too long", "realm too long", "access_token too
// long", "access_token required" for authentication "access_token"
// without one, "access_token needs authentication \"access_token\"" for a
// token given with another; null when none applies. *code (may be null)
// receives the refusal's code (codes.h), 0 when none applies.
const char *config_refusal(const backup_config *cfg, int32_t *code = nullptr);

// Writes the answer member ,"ignored_keys":[...] of cfg into out (capacity
// cap, at least IGNORED_KEYS_CAP + 64), with ,"ignored_keys_truncated":true
// when the list did not hold every key.
void ignored_member(const backup_config *cfg, char *out, size_t cap);

// The JSON string whose text (between the quotes) is js[start, end),
// unescaped into dst as the document's texts are (cut to cap - 1 bytes on a
// character, *cut set to 1 when something was left out; dst may be null).
// 0, or -1 for a bad escape (a lone surrogate, \u0000). For the readers of
// keys that take objects and arrays (the restore keys).
int json_string_copy(const char *js, int start, int end, char *dst, size_t cap, int *cut);

// The port to connect to: the port key when the document had one, else 0,
// so that the host's ",PORT" or named instance (or 1433) decides.
inline int32_t config_port(const backup_config *cfg) { return cfg->port_given ? cfg->port : 0; }
