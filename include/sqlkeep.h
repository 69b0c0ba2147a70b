/* quorvex-sqlkeep: back up Microsoft SQL Server databases over TDS 7.4.
 * Every call takes a JSON configuration document and answers in JSON text.
 * See docs/configuration.md for the keys, the answers, the session states
 * and the failure kinds.
 *
 * Threads: every function may be called from any thread at any time, also
 * at the same time as any other, on the same session id or another. Two
 * starts never get the same id; a poll that meets a free of its slot answers
 * for the slot's state at that moment.
 *
 * Ownership: every returned text belongs to the library; never free it.
 * sqlkeep_version's text is constant. sqlkeep_last_error is the calling
 * thread's own last failure, valid until that thread's next call that fails.
 * The answer of sqlkeep_test_connection or sqlkeep_list_databases is valid
 * until the same thread's next call of either. The answer of sqlkeep_progress
 * or sqlkeep_result is valid until the same thread's next call of the same
 * function on the same id. A thread's answers go away when the thread ends,
 * and all of them when the library is unloaded.
 *
 * Life of the library: unloading it (dlclose, or the end of the process)
 * cancels every session still running and joins its thread. In the child of
 * a fork, every inherited session reads as failed ("session belongs to the
 * parent process") and its sqlkeep_free joins nothing. */
#ifndef QUORVEX_SQLKEEP_H
#define QUORVEX_SQLKEEP_H

#include <stdint.h>

#include "sqlkeep_version.h"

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

/* "quorvex-sqlkeep " SQLKEEP_VERSION, e.g. "quorvex-sqlkeep 1.0.0". */
const char *sqlkeep_version(void);

/* Text of the calling thread's most recent failure of a synchronous call or
 * sqlkeep_start; empty before its first failure. */
const char *sqlkeep_last_error(void);

/* Logs in and answers {"ok":true,"server_version":"..."} or a failure:
 * {"ok":false,"error":"...","error_code":"...","error_kind":"..."} with "error_number" and
 * "error_class" when a server error caused it. */
const char *sqlkeep_test_connection(const char *config_json);

/* Lists the online user databases:
 * {"ok":true,"databases":[{"name":"..","size_mb":N,"recovery":".."},...]}. */
const char *sqlkeep_list_databases(const char *config_json);

/* Starts a backup session: its id 0 to 3, -1 on a bad document or a failed
 * thread start, -2 when no slot is free (reason in sqlkeep_last_error). The
 * worker thread is the library's; sqlkeep_free joins it. */
int32_t sqlkeep_start(const char *config_json);

/* The session's state, -1 for an id outside 0 to 3. */
int32_t sqlkeep_status(int32_t id);

/* {"state":S,"percent":P,"message":"...","elapsed_ms":E,...,"ok":true};
 * {"ok":false,"error":"bad session"} for an id outside 0 to 3. */
const char *sqlkeep_progress(int32_t id);

/* {"ok":true,"out_path":"...","verified":B,"pages":N,"elapsed_ms":E} once
 * done, {"ok":false,"error":"..."} otherwise. */
const char *sqlkeep_result(int32_t id);

/* Asks a starting or running session to stop; does not wait. */
void sqlkeep_cancel(int32_t id);

/* Cancels a running session, joins its thread and clears the slot; a second
 * free of the same id waits for the first. */
void sqlkeep_free(int32_t id);

#ifdef __cplusplus
}
#endif

#endif
