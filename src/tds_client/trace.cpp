// The operator's trace (tds_trace.h): the calling thread's trace file, kept
// as the value of a thread key (no thread-local storage in a library that
// hosts dlopen), and the writer of its lines. Never handed a secret: the
// callers trace credentials as their lengths.
#include "tds_client/tds_trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<int32_t> g_tds_trace_threads{0};

namespace {

struct trace_sink {
    int fd;
    char tag[16];
};

pthread_key_t g_trace_key;
int g_trace_key_ok;
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

void close_sink(void *p) {
    auto *s = static_cast<trace_sink *>(p);
    if (s == nullptr) return;
    close(s->fd);
    free(s);
    g_tds_trace_threads.fetch_sub(1, std::memory_order_relaxed);
}

// A thread that ends with a trace open closes it (the key's destructor).
void make_key() { g_trace_key_ok = pthread_key_create(&g_trace_key, close_sink) == 0; }

trace_sink *current() {
    pthread_once(&g_trace_once, make_key);
    return g_trace_key_ok ? static_cast<trace_sink *>(pthread_getspecific(g_trace_key)) : nullptr;
}

}  // namespace

bool tds_trace_active() { return current() != nullptr; }

void tds_trace_unload() {
    if (g_trace_key_ok) pthread_key_delete(g_trace_key);
    g_trace_key_ok = 0;
}

int tds_trace_begin(const char *path, const char *tag, char *why, size_t why_cap) {
    tds_trace_end();
    pthread_once(&g_trace_once, make_key);
    auto *s = static_cast<trace_sink *>(calloc(1, sizeof(trace_sink)));
    if (s == nullptr || !g_trace_key_ok) {
        free(s);
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    s->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (s->fd < 0) {
        int e = errno;
        snprintf(why, why_cap, "cannot open %s: %s", path, strerror(e));
        free(s);
        return -1;
    }
    snprintf(s->tag, sizeof s->tag, "%s", tag);
    if (pthread_setspecific(g_trace_key, s) != 0) {
        close(s->fd);
        free(s);
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    g_tds_trace_threads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void tds_trace_end() {
    trace_sink *s = current();
    if (s == nullptr) return;
    pthread_setspecific(g_trace_key, nullptr);
    close_sink(s);
}

void tds_trace(const char *fmt, ...) {
    trace_sink *s = current();
    if (s == nullptr) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[2048];
    int head = snprintf(line, sizeof line, "%lld.%06ld %s ", static_cast<long long>(ts.tv_sec),
                        ts.tv_nsec / 1000, s->tag);
    if (head < 0) return;
    size_t at = static_cast<size_t>(head) < sizeof line - 2 ? static_cast<size_t>(head) : sizeof line - 2;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + at, sizeof line - 1 - at, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = at + (static_cast<size_t>(n) < sizeof line - 2 - at ? static_cast<size_t>(n) : sizeof line - 2 - at);
    for (size_t i = at; i < len; i++)
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    line[len++] = '\n';
    // A failed write loses the line, never the call.
    for (size_t done = 0; done < len;) {
        ssize_t w = write(s->fd, line + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

const char *tds_token_name(uint8_t code) {
    switch (code) {
        case 0x79: return "RETURNSTATUS";
        case 0x81: return "COLMETADATA";
        case 0xA4: return "TABNAME";
        case 0xA5: return "COLINFO";
        case 0xA9: return "ORDER";
        case 0xAA: return "ERROR";
        case 0xAB: return "INFO";
        case 0xAC: return "RETURNVALUE";
        case 0xAD: return "LOGINACK";
        case 0xAE: return "FEATUREEXTACK";
        case 0xD1: return "ROW";
        case 0xD2: return "NBCROW";
        case 0xE3: return "ENVCHANGE";
        case 0xED: return "SSPI";
        case 0xEE: return "FEDAUTHINFO";
        case 0xFD: return "DONE";
        case 0xFE: return "DONEPROC";
        case 0xFF: return "DONEINPROC";
        default: return "?";
    }
}
