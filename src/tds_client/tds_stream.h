// The byte stream beneath the packet framing. The framing (transport.cpp)
// never calls the socket: it reads and writes bytes through these functions,
// and they hand the work to the stream of the connection, plain TCP or TLS.
//
// Which stream: a connection whose descriptor has a stream attached
// (stream_attach, by the TLS layer) uses it; every other descriptor is plain
// TCP, so a record whose sock is any connected stream socket works as it is.
// The state lives in library memory keyed by the descriptor; the public
// record does not change. stream_close (tcp_close, tds_close) releases it.
//
// Operations, each given the record (for err, cancel) and a deadline:
//   read      stream_read_some: waits until at least one byte can be had,
//             then reads up to cap bytes (one receive, no second wait);
//             stream_read_full: exactly count bytes.
//   write     stream_write_full: all of an iovec array; short writes go on.
//   wait      stream_wait: until readable (or writable), counting bytes the
//             stream already holds (decrypted TLS data) as readable at once;
//             an optional extra descriptor (-1: none) ends the wait too.
//   pending   stream_pending: bytes a read returns without the socket.
//   close     stream_close: releases the stream and closes the descriptor.
//
// Cancel and deadlines: every wait runs in slices of POLL_SLICE_MS, and
// before every read and between slices it looks at conn->cancel ("cancelled")
// and at the deadline (null, or at_ms 0: none; else its own text once
// passed). Writes look at them only while a write has to wait, so a request
// that fits the socket buffer still goes out after a cancel. EINTR is
// retried; a closed peer or a socket error gives "socket read failed" or
// "socket write failed". Nothing raises SIGPIPE.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "tds_client.h"
#include "tds_client/tds_codes.h"

// A point in time after which waits fail with the deadline's own text
// ("login timed out", "query timed out"). A null deadline never expires.
struct tds_deadline {
    int64_t at_ms;
    const char *text;
    tds_code code = TDS_E_QUERY_TIMEOUT;  // the failure's code once passed
};

struct tds_stream;

// One kind of stream. read and write never wait: they return the bytes
// moved (> 0), 0 when nothing can move now (then *events says what to wait
// for on the descriptor: POLLIN or POLLOUT), or -1 with err set.
struct tds_stream_ops {
    int64_t (*read)(tds_conn *conn, tds_stream *s, uint8_t *dst, uint64_t cap, short *events);
    int64_t (*write)(tds_conn *conn, tds_stream *s, const iovec *iov, int n, short *events);
    uint64_t (*pending)(const tds_stream *s);
    void (*release)(tds_stream *s);  // frees the state; never closes fd
};

struct tds_stream {
    int fd;
    const tds_stream_ops *ops;
    void *state;  // the kind's own
};

// Registers s (allocated with malloc by its kind) for conn->sock, replacing
// and releasing any stream attached before; the stream then belongs to the
// table, also when this fails. 0, or -1 ("out of memory") when the table had
// no room: s is released and the descriptor shut, so that nothing can go on
// in clear where the stream was meant to be.
int stream_attach(tds_conn *conn, tds_stream *s);

// Releases the stream attached to conn->sock, if any, leaving the descriptor
// open and plain. Safe when none is attached.
void stream_detach(tds_conn *conn);

// The stream attached to conn->sock, or null for plain TCP. Only the thread
// that uses the record may use what it returns.
tds_stream *stream_of(const tds_conn *conn);

// 0 when the stream can be read (or written, for events POLLOUT), 1 when
// extra_fd became readable first, -1 on cancel or deadline with err set.
// A socket error counts as ready: the next read or write reports it.
int stream_wait(tds_conn *conn, short events, const tds_deadline *dl, int extra_fd);

// Bytes > 0, or -1 with err set. cap must be above 0.
int64_t stream_read_some(tds_conn *conn, uint8_t *dst, uint64_t cap, const tds_deadline *dl);

// 0 once count bytes are in dst, -1 with err set. A count of 0 returns 0.
int stream_read_full(tds_conn *conn, uint8_t *dst, uint64_t count, const tds_deadline *dl);

// Writes the whole of iov[0..n); the array is adjusted as it goes.
int stream_write_full(tds_conn *conn, iovec *iov, int n, const tds_deadline *dl);

uint64_t stream_pending(const tds_conn *conn);

// Releases the attached stream and closes sock when it holds a descriptor
// (above 0); sock becomes -1.
void stream_close(tds_conn *conn);

// The plain kind's operations on a descriptor, for streams that carry their
// bytes over TCP themselves (both use MSG_DONTWAIT, send MSG_NOSIGNAL).
int64_t tcp_read_some(tds_conn *conn, int fd, uint8_t *dst, uint64_t cap, short *events);
int64_t tcp_write_some(tds_conn *conn, int fd, const iovec *iov, int n, short *events);
