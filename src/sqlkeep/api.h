// Shared pieces of the JSON layer: the export macro, the clock, the
// process-wide last error and the one builder of failure answers.
#pragma once

#include <cstddef>
#include <cstdint>

#define SQLKEEP_API extern "C" __attribute__((visibility("default")))

constexpr size_t ERR_CAP = 512;

// Text of the most recent failure of a synchronous call or sqlkeep_start.
extern char g_err[ERR_CAP];

// Milliseconds of the monotonic clock; elapsed times are differences of it.
int64_t now_ms();

// Copies text into g_err, cut to 511 bytes on a character boundary.
void set_g_err(const char *text);

// Copies text into dst (capacity cap > 0), cut to cap - 1 bytes on a
// character boundary.
void copy_cut(char *dst, size_t cap, const char *text);

// Writes {"ok":false,"error":"..."} into out (capacity cap) with text
// escaped into 1024 bytes.
void format_failure(char *out, size_t cap, const char *text);

constexpr size_t ROUTED_TO_CAP = 300;  // "host:port" of a routed login, NUL included

// Writes the answer member ,"routed_to":"HOST:PORT" (escaped) into out
// (capacity cap, at least 2 * ROUTED_TO_CAP), or the empty text when
// routed_to is empty: answers gain the member only after a routed login.
void routed_member(const char *routed_to, char *out, size_t cap);
