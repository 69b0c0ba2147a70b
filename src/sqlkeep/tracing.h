// The operator's trace for one call of the library: the file the document's
// "trace" key names, else the one SQLKEEP_TRACE names, else none. The
// client writes the events (tds_trace.h); this begins and ends the calling
// thread's trace around a synchronous call or a session's worker.
#pragma once

#include <cstddef>

#include "sqlkeep/config.h"

// Begins the calling thread's trace for cfg (tag: "test", "list",
// "session 2") and writes its first line: the call and the library's
// version. why (capacity cap) receives "cannot open PATH: REASON" when the
// file cannot be opened, else the empty text; the call goes on untraced.
void trace_call_begin(const backup_config *cfg, const char *tag, const char *call, char *why, size_t cap);

// Ends the calling thread's trace, if any, with a last line.
void trace_call_end();

// The answer member ,"trace_error":"..." for why, or the empty text when
// why is empty; into out (capacity cap, at least 2 * 6 * strlen(why) + 20).
void trace_error_member(const char *why, char *out, size_t cap);
