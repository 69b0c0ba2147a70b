// The configuration document: the record it is parsed into and the parser.
// Parsing only; which fields are required is decided by the callers.
#pragma once

#include <cstdint>

// Bits of backup_config::cut: the text fields whose value did not fit.
constexpr uint32_t CUT_HOST = 1u << 0;
constexpr uint32_t CUT_USER = 1u << 1;
constexpr uint32_t CUT_PASSWORD = 1u << 2;
constexpr uint32_t CUT_DATABASE = 1u << 3;
constexpr uint32_t CUT_OUT_PATH = 1u << 4;

constexpr int32_t DEFAULT_PORT = 1433;
constexpr int32_t DEFAULT_LOGIN_TIMEOUT_S = 15;
constexpr int32_t DEFAULT_QUERY_TIMEOUT_S = 60;
// The largest time-out in seconds whose milliseconds fit a 32-bit int.
constexpr int32_t MAX_TIMEOUT_S = 2147483;

// The parsed document, copied whole into a session slot. Texts are UTF-8,
// always terminated, cut on a character boundary when they do not fit.
struct backup_config {
    char host[256];
    int32_t port;
    char user[128];
    char password[256];
    char database[385];  // 128 UTF-16 units of a name take at most 384 bytes
    char out_path[1024];
    int32_t compression;
    int32_t copy_only;
    int32_t verify;
    int32_t login_timeout;  // seconds, 0: no limit
    int32_t query_timeout;  // seconds, 0: no limit
    uint32_t cut;           // CUT_* bits
};

// Fills cfg with the defaults, then with the known keys of the
// NUL-terminated document text. 0 when accepted; -1 (cfg holding only the
// defaults) for a text that is not exactly one well-formed JSON object
// (RFC 8259, white space around it) in well-formed UTF-8, that needs more
// than 256 tokens, whose strings hold a lone surrogate escape or \u0000, or
// where a known key's value is an object or array. Unknown keys with any
// well-formed value are skipped. A port that is not a JSON integer from 1 to
// 65535 is stored as 0. text must not be null.
int parse_config(const char *text, backup_config *cfg);

// What every caller refuses in an accepted document: "invalid port" for a
// port outside 1 to 65535, "host, user or password too long" when one of
// them was cut; null when neither applies.
const char *config_refusal(const backup_config *cfg);
