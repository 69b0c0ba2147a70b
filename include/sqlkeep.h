/* quorvex-sqlkeep: back up Microsoft SQL Server databases over TDS 7.4.
 * Every call takes a JSON configuration document and answers in JSON text
 * that belongs to the library (never free it). See README.md for the keys,
 * the answers, the session states and the threading rules. */
#ifndef QUORVEX_SQLKEEP_H
#define QUORVEX_SQLKEEP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Session states, as returned by sqlkeep_status and in progress answers. */
#define SQLKEEP_STATE_FREE 0
#define SQLKEEP_STATE_STARTING 1
#define SQLKEEP_STATE_RUNNING 2
#define SQLKEEP_STATE_DONE 3
#define SQLKEEP_STATE_FAILED 5

#define SQLKEEP_MAX_SESSIONS 4

/* "quorvex-sqlkeep 1.0.0"; callable at any time from any thread. */
const char *sqlkeep_version(void);

/* Text of the most recent failure of a synchronous call or sqlkeep_start;
 * empty before the first failure. */
const char *sqlkeep_last_error(void);

/* Logs in and answers {"ok":true,"server_version":"..."} or
 * {"ok":false,"error":"..."}. */
const char *sqlkeep_test_connection(const char *config_json);

/* Lists the online user databases:
 * {"ok":true,"databases":[{"name":"..","size_mb":N,"recovery":".."},...]}. */
const char *sqlkeep_list_databases(const char *config_json);

/* Starts a backup session: its id 0 to 3, -1 on a bad document or a failed
 * thread start, -2 when no slot is free (reason in sqlkeep_last_error). */
int32_t sqlkeep_start(const char *config_json);

/* The session's state, -1 for an id outside 0 to 3. */
int32_t sqlkeep_status(int32_t id);

/* {"state":S,"percent":P,"message":"...","elapsed_ms":E} */
const char *sqlkeep_progress(int32_t id);

/* {"ok":true,"out_path":"...","verified":B,"pages":N,"elapsed_ms":E} once
 * done, {"ok":false,"error":"..."} otherwise. */
const char *sqlkeep_result(int32_t id);

/* Asks a starting or running session to stop; does not wait. */
void sqlkeep_cancel(int32_t id);

/* Cancels a running session, joins its thread and clears the slot. */
void sqlkeep_free(int32_t id);

#ifdef __cplusplus
}
#endif

#endif
