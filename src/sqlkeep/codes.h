// Failure codes of the JSON layer, beside the client's (tds_codes.h): every
// failure answer names its code ("error_code") and the code's kind
// ("error_kind"); both, the server's number and the command line's exit
// status derive from the code, never from the text.
//
// One space of codes: the client's below SK_CODE_FIRST, the JSON layer's
// from it. The JSON layer reuses the client's codes where a failure means
// the same (TDS_E_CANCELLED, TDS_E_OUT_OF_MEMORY).
//
// To add a failure: one row here (code, its name in answers, its kind) and
// one row in the table of codes in docs/configuration.md; a unit test holds
// the two together. Names are stable once released: hosts branch on them.
#pragma once

#include <cstdint>

#include "tds_client/tds_bounded.h"

#define SK_CODE_TABLE(X)                                                                               \
    /* the document and its values */                                                                  \
    X(SK_E_INVALID_JSON, "invalid_config_json", "config")                                              \
    X(SK_E_INVALID_VALUE, "invalid_value", "config")             /* "invalid port", "invalid KEY" */    \
    X(SK_E_TOO_LONG, "value_too_long", "config")                 /* "... too long" */                  \
    X(SK_E_REQUIRED, "required_key_missing", "config")           /* "user required", ... */            \
    X(SK_E_OPTIONS_CONFLICT, "options_conflict", "config")       /* the rules between options */       \
    X(SK_E_NOT_FOR_SERVER, "not_for_this_server", "config")      /* the edition refuses the options */ \
    X(SK_E_STATEMENT_TOO_LONG, "statement_too_long", "config")                                         \
    /* the server's confirmations */                                                                   \
    X(SK_E_BACKUP_UNCONFIRMED, "backup_not_confirmed", "server")                                       \
    X(SK_E_VERIFY_UNCONFIRMED, "verification_not_confirmed", "server")                                 \
    X(SK_E_RESTORE_UNCONFIRMED, "restore_not_confirmed", "server")                                     \
    /* restores and drills */                                                                          \
    X(SK_E_NO_RESTORE_PLAN, "no_restore_plan", "config")     /* the sets cannot reach the stop point */ \
    X(SK_E_FILE_PLACES, "restore_files_conflict", "config")  /* two files to one path, too many */      \
    X(SK_E_BACKUP_METADATA, "backup_metadata_malformed", "server") /* history or headers unreadable */  \
    X(SK_E_CHECKDB_ERRORS, "checkdb_found_errors", "server") /* a drill's CHECKDB found damage */        \
    X(SK_E_RESULT_TOO_LARGE, "result_too_large", "resource")  /* a restore's answer beyond its room */      \
    /* the process */                                                                                  \
    X(SK_E_FORKED, "session_of_parent_process", "resource")                                            \
    X(SK_E_THREAD_CREATE, "thread_create_failed", "resource")

constexpr int32_t SK_CODE_FIRST = 1000;

enum sk_code : int32_t {
    SK_CODE_BEFORE_FIRST = SK_CODE_FIRST - 1,
#define SK_CODE_ENUM(code, name, kind) code,
    SK_CODE_TABLE(SK_CODE_ENUM)
#undef SK_CODE_ENUM
    SK_CODE_END
};

// The name of a code of either table ("connect_failed", "invalid_value");
// "" for TDS_OK and any value outside both tables.
const char *code_name(int32_t code);

// The kind of a code of either table ("config", "connect", ...); null for
// TDS_OK and any value outside both tables: an answer without a kind.
const char *code_kind(int32_t code);

// Whether a failure of this code was a server error, whose number and
// class the answer shows.
bool code_has_server_number(int32_t code);
