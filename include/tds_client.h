/* The small TDS 7.4 client under quorvex-sqlkeep: connect and log in with SQL
 * Server authentication, run one SQL batch and get its results as text, close.
 * The login travels inside TLS whenever the server offers it (the
 * certificate is not checked here); a server that forces encryption gets the
 * whole session inside TLS.
 * Every function returns 0 (or a count) on success and -1 on failure, with a
 * one-line English reason in the record's `err`. Nothing here ends the host. */
#ifndef QUORVEX_TDS_CLIENT_H
#define QUORVEX_TDS_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TDS_ERR_CAP 512   /* bytes of `err`, NUL included */
#define TDS_MAX_COLS 64   /* columns of one result */
#define TDS_CELL_CAP 4096 /* bytes of one text cell, NUL included */
#define TDS_NAME_CAP 128  /* bytes of one column name, NUL included */

/* Receives a server message that does not fail the batch (INFO tokens and
 * ERROR tokens of class 10 or less): the record's `msg_ctx`, the message
 * number and its NUL-terminated UTF-8 text, valid only during the call. */
typedef void (*tds_msg_cb)(void *ctx, int32_t number, const char *text);

/* One connection. The caller owns the record; tds_connect resets it whole.
 * After a successful tds_connect the caller may set `cancel`, `on_msg` and
 * `msg_ctx`. While *cancel is non-zero every read fails with "cancelled"
 * (the flag is read atomically; another thread may raise it).
 *
 * A record that was only zeroed has `sock` 0 and was never connected:
 * tds_close treats a `sock` of 0 or below as "no socket", because
 * tds_connect never hands out descriptor 0. */
typedef struct tds_conn {
    int32_t sock;          /* -1 when closed */
    char err[TDS_ERR_CAP]; /* last failure text, empty when none */
    uint8_t *buf;          /* receive buffer (owned; freed only by tds_close): the
                              part of the answer not walked yet, so after a call
                              that read a whole answer it is empty */
    uint64_t cap;          /* allocated bytes of buf, 0 while buf is null */
    uint64_t len;          /* bytes in buf not walked yet */
    int32_t *cancel;       /* not owned, may be null */
    tds_msg_cb on_msg;     /* may be null */
    void *msg_ctx;         /* handed to on_msg unchanged */
} tds_conn;

/* One column of the current result. */
typedef struct tds_column {
    char name[TDS_NAME_CAP]; /* UTF-8, empty for an unnamed column */
    uint8_t type;            /* TDS type code */
    int32_t size;            /* declared length (0xFFFF for the (MAX) kinds) */
    uint8_t precision;       /* DECIMALN/NUMERICN only */
    uint8_t scale;           /* DECIMALN/NUMERICN and the time types */
} tds_column;

/* Metadata of the current result: the first `ncols` entries count. */
typedef struct tds_meta {
    tds_column cols[TDS_MAX_COLS];
    int ncols;
} tds_meta;

/* One result row as text. Cell j is NUL-terminated; is_null[j] is 1 for SQL
 * NULL (the cell is then empty). About 256 KiB: keep arrays of rows in
 * static storage or on the heap. */
typedef struct tds_row {
    char cells[TDS_MAX_COLS][TDS_CELL_CAP];
    int32_t is_null[TDS_MAX_COLS];
} tds_row;

/* Opens a TCP connection to host:port, encrypts as the server's pre-login
 * answer allows (TLS for the login, or for the whole session when the server
 * asks for it; clear only with a server that cannot encrypt), logs in with
 * user and password (database may be null or empty for the login's default
 * database). Bounded by a 15-second login time-out
 * ("login timed out"). 0 when the server acknowledged the login; -1 with
 * `err` set otherwise, and then nothing is left open. */
int tds_connect(tds_conn *conn, const char *host, int port, const char *user,
                const char *password, const char *database);

/* Runs one SQL batch (UTF-8). Column metadata goes to meta (may be null),
 * rows to rows[0..capacity) (may be null). Returns the number of rows stored,
 * or -1 with `err` set: the texts of the server's errors of class above 10
 * in order, or a transport or decoding failure. Messages reach `on_msg` as
 * their packets arrive. */
int tds_exec(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity);

/* Closes the socket, frees the receive buffer and any TLS state; leaves `err`, `cancel`,
 * `on_msg` and `msg_ctx` alone. Harmless twice, and on a zeroed record. */
void tds_close(tds_conn *conn);

#ifdef __cplusplus
}
#endif

#endif
