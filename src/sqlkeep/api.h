// Shared pieces of the JSON layer: the export macro, the clock, the
// calling thread's last error and the one builder of failure answers.
#pragma once

#include <cstddef>
#include <cstdint>

#define SQLKEEP_API extern "C" __attribute__((visibility("default")))

constexpr size_t ERR_CAP = 512;

// Milliseconds of the monotonic clock; elapsed times are differences of it.
int64_t now_ms();

// Makes text the calling thread's last error (sqlkeep_last_error), cut to
// 511 bytes on a character boundary. Nothing is kept when the thread's
// state cannot be allocated.
void set_g_err(const char *text);

// Copies text into dst (capacity cap > 0), cut to cap - 1 bytes on a
// character boundary.
void copy_cut(char *dst, size_t cap, const char *text);

// What a failure answer tells beside its text: its code (codes.h), from
// which the answer's "error_code" and "error_kind" follow, and, when a
// server error caused it, the number and class of the server's first error
// (0 when none).
struct failure_info {
    int32_t code;  // a tds_code or sk_code; TDS_OK: the answer has no code (a state, not a failure)
    int32_t number;
    int32_t cls;
};

// A failure of the JSON layer itself (an sk_code, or a client code of the
// same meaning: TDS_E_CANCELLED, TDS_E_OUT_OF_MEMORY).
inline failure_info own_failure(int32_t code) { return {code, 0, 0}; }

struct tds_conn;

// The failure the client has just reported for conn on the calling thread:
// its code, and the server's error number and class when the code is a
// server error.
failure_info client_failure(const tds_conn *conn);


// Writes {"ok":false,"error":"..."} into out (capacity cap) with text
// escaped into 1024 bytes, followed by "error_number" and "error_class"
// when info has a number and "error_code" and "error_kind" when it has a
// code; then extra (may be null), members that begin with a comma.
void format_failure(char *out, size_t cap, const char *text, failure_info info = {0, 0, 0},
                    const char *extra = nullptr);

constexpr size_t ROUTED_TO_CAP = 300;  // "host:port" of a routed login, NUL included

// Writes the answer member ,"routed_to":"HOST:PORT" (escaped) into out
// (capacity cap, at least 2 * ROUTED_TO_CAP), or the empty text when
// routed_to is empty: answers gain the member only after a routed login.
void routed_member(const char *routed_to, char *out, size_t cap);
