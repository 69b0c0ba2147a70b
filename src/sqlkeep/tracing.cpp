// Begins and ends the operator's trace of a call (tracing.h).
#include "sqlkeep/tracing.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "sqlkeep/escape.h"
#include "sqlkeep_version.h"
#include "tds_client/tds_bounded.h"

void trace_call_begin(const backup_config *cfg, const char *tag, const char *call, char *why, size_t cap) {
    why[0] = '\0';
    const char *path = cfg->trace[0] != '\0' ? cfg->trace : getenv("SQLKEEP_TRACE");
    if (path == nullptr || path[0] == '\0') return;
    if (tds_trace_begin(path, tag, why, cap) < 0) return;
    char wall[32] = "";
    timespec now{};
    tm parts{};
    if (clock_gettime(CLOCK_REALTIME, &now) == 0 && gmtime_r(&now.tv_sec, &parts) != nullptr)
        strftime(wall, sizeof wall, "%Y-%m-%dT%H:%M:%SZ", &parts);
    tds_trace("begin %s: quorvex-sqlkeep %s, %s", call, SQLKEEP_VERSION, wall);
}

void trace_call_end() {
    if (!tds_trace_on()) return;
    tds_trace("end");
    tds_trace_end();
}

void trace_error_member(const char *why, char *out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    if (why[0] == '\0') return;
    char esc[2048];
    json_escape(why, esc, sizeof esc);
    snprintf(out, cap, ",\"trace_error\":\"%s\"", esc);
}
