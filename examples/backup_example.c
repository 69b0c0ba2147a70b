/* backup_example: the smallest complete host of quorvex-sqlkeep.so. It backs
 * up one database and shows the whole session life: build the configuration
 * document, sqlkeep_start, poll sqlkeep_progress until the state is final,
 * read sqlkeep_result, sqlkeep_free.
 *
 *   SQLKEEP_PASSWORD=... backup_example HOST PORT USER DATABASE OUT_PATH
 *
 * OUT_PATH is a path on the server's file system. Exit status 0 when the
 * backup was written and verified, 1 otherwise, 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sqlkeep.h"

/* Appends s to out as the body of a JSON string: quote, backslash and
 * control characters escaped. Returns 0, or -1 when out (capacity cap) is
 * full. */
static int put_json_text(char *out, size_t cap, size_t *len, const char *s) {
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        char esc[8];
        const char *piece = esc;
        if (c == '"') piece = "\\\"";
        else if (c == '\\') piece = "\\\\";
        else if (c < 0x20) snprintf(esc, sizeof esc, "\\u%04x", c);
        else {
            esc[0] = (char)c;
            esc[1] = '\0';
        }
        size_t n = strlen(piece);
        if (*len + n + 1 > cap) return -1;
        memcpy(out + *len, piece, n);
        *len += n;
    }
    out[*len] = '\0';
    return 0;
}

static int put_raw(char *out, size_t cap, size_t *len, const char *s) {
    size_t n = strlen(s);
    if (*len + n + 1 > cap) return -1;
    memcpy(out + *len, s, n + 1);
    *len += n;
    return 0;
}

/* Reads an integer member such as "percent": from a library answer; def
 * when it is missing. The answers are flat objects, so a text search is
 * enough here; a real host would use a JSON parser. */
static long long answer_int(const char *answer, const char *key, long long def) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    const char *p = strstr(answer, pattern);
    return p ? atoll(p + strlen(pattern)) : def;
}

static void sleep_100ms(void) {
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT USER DATABASE OUT_PATH (password in SQLKEEP_PASSWORD)\n", argv[0]);
        return 2;
    }
    const char *password = getenv("SQLKEEP_PASSWORD");
    int port = atoi(argv[2]);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "bad port '%s'\n", argv[2]);
        return 2;
    }

    /* {"host":"..","port":N,"user":"..","password":"..","database":"..","out_path":".."} */
    char doc[4096];
    size_t len = 0;
    char port_text[32];
    snprintf(port_text, sizeof port_text, "\",\"port\":%d,\"user\":\"", port);
    if (put_raw(doc, sizeof doc, &len, "{\"host\":\"") || put_json_text(doc, sizeof doc, &len, argv[1]) ||
        put_raw(doc, sizeof doc, &len, port_text) || put_json_text(doc, sizeof doc, &len, argv[3]) ||
        put_raw(doc, sizeof doc, &len, "\",\"password\":\"") ||
        put_json_text(doc, sizeof doc, &len, password ? password : "") ||
        put_raw(doc, sizeof doc, &len, "\",\"database\":\"") || put_json_text(doc, sizeof doc, &len, argv[4]) ||
        put_raw(doc, sizeof doc, &len, "\",\"out_path\":\"") || put_json_text(doc, sizeof doc, &len, argv[5]) ||
        put_raw(doc, sizeof doc, &len, "\"}")) {
        fprintf(stderr, "arguments too long\n");
        return 2;
    }

    printf("%s\n", sqlkeep_version());
    int32_t id = sqlkeep_start(doc);
    /* The document holds the password: clear it once the library has its copy. */
    memset(doc, 0, sizeof doc);
    if (id < 0) {
        fprintf(stderr, "start failed: %s\n", sqlkeep_last_error());
        return 1;
    }

    /* Poll about ten times a second; print a line whenever the answer changes
     * (elapsed_ms aside). The answer text belongs to the library and stays
     * valid until the next sqlkeep_progress call on this session. */
    long long last_percent = -1, last_state = -1;
    for (;;) {
        const char *progress = sqlkeep_progress(id);
        long long state = answer_int(progress, "state", -1);
        long long percent = answer_int(progress, "percent", 0);
        if (state != last_state || percent != last_percent) {
            printf("progress: %s\n", progress);
            fflush(stdout);
            last_state = state;
            last_percent = percent;
        }
        if (state == SQLKEEP_STATE_DONE || state == SQLKEEP_STATE_FAILED) break;
        sleep_100ms();
    }

    const char *result = sqlkeep_result(id);
    printf("result: %s\n", result);
    int ok = strncmp(result, "{\"ok\":true", 10) == 0;
    sqlkeep_free(id); /* joins the worker thread and clears the slot */
    return ok ? 0 : 1;
}
