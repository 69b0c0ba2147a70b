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

// Writes {"ok":false,"error":"..."} into out (capacity cap) with text
// escaped into 1024 bytes.
void format_failure(char *out, size_t cap, const char *text);
