// The operator's trace: one line per event of a connection (connect, each
// address tried, the pre-login values, TLS version and cipher, the login
// answer, each statement, each token with its length, each server message,
// cancel, close, each failure with its code), each with the monotonic time
// and the tag of the call that traces. It belongs to the calling thread:
// the JSON layer begins it around a synchronous call or for a session's
// worker, and every client function on that thread writes to it.
//
// Never traced: a password, an access token, a security blob, the bytes of
// a LOGIN7 or of a TLS record. What carries a credential is traced as its
// length ("password=<12 bytes>").
//
// Off by default and free when off: tds_trace_on is one relaxed load of a
// process-wide count while no thread traces (bench_client's
// BM_WalkWholeAnswer* measure it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Threads tracing now. Relaxed: a stale value only delays the thread-local
// look-up by one event, and a thread begins its own trace before its
// events.
extern std::atomic<int32_t> g_tds_trace_threads;

// Whether the calling thread has a trace.
bool tds_trace_active();

inline bool tds_trace_on() {
    return g_tds_trace_threads.load(std::memory_order_relaxed) > 0 && tds_trace_active();
}

// Opens path for appending (created with mode 0600) as the calling thread's
// trace; every line carries tag (at most 15 bytes). A trace the thread
// already has is ended first. 0, or -1 with the reason in why (capacity
// why_cap): "cannot open PATH: REASON", "out of memory".
int tds_trace_begin(const char *path, const char *tag, char *why, size_t why_cap);

// Ends the calling thread's trace (closes the file); harmless without one.
void tds_trace_end();

// At unload (tds_client_unload): frees the thread key.
void tds_trace_unload();

// Writes one line to the calling thread's trace: "SECONDS.MICROS TAG TEXT",
// the text formatted as printf does, line breaks in it made spaces, cut to
// about 2 KiB. One write per line, so lines of several threads appending to
// one file never mix. Nothing happens without a trace.
void tds_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The name of a token code (MS-TDS 2.2.7): "ROW", "DONE", ...; "?" for
// another value.
const char *tds_token_name(uint8_t code);
