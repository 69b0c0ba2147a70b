// Bounded forms of tds_connect and tds_exec for the JSON layer: the only
// client entry points it uses beside the public header. Not exported.
#pragma once

#include <cstdint>

#include "tds_client.h"

// tds_connect with a login time-out (0: none; "login timed out") and a cancel
// flag watched from the first read (null: none; "cancelled").
int tds_connect_ex(tds_conn *conn, const char *host, int port, const char *user,
                   const char *password, const char *database, int timeout_ms,
                   int32_t *cancel);

// tds_exec with a time-out for the whole answer (0: none; "query timed out");
// *decoded (may be null) receives the number of rows decoded, stored or not.
int tds_exec_ex(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity,
                int timeout_ms, int64_t *decoded);

// Number and class of the first server error behind the last failure that
// the client reported on the calling thread; both 0 when that failure was
// the client's own (a socket, decoding, time-out or cancel failure).
void tds_last_server_error(int32_t *number, int32_t *cls);
