/* FreeTDS db-lib's side of the client comparison (bench/compare.py): the
 * same work as bench-lib through db-lib, TDS 7.4 without encryption. The
 * server is the entry "bench" of the freetds.conf that FREETDSCONF names
 * (compare.py writes it); the password comes from BENCH_PASSWORD.
 *   bench-freetds LATENCY_ITERATIONS ROWS REPS [SERVER]
 * SERVER is another entry of the file ("bench_tls": the same inside TLS).
 * Every column is bound as text (NTBSTRINGBIND), so db-lib converts every
 * value as the library does. Prints latency_us, rows_ms (medians), rows_last
 * and peak_kb (VmHWM at the end). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sybfront.h>
#include <sybdb.h>

#define MAX_COLS 16
#define CELL 4096

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n) {
    if (n == 0) return 0;
    qsort(v, (size_t)n, sizeof *v, cmp_double);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int on_error(DBPROCESS *p, int severity, int dberr, int oserr, char *text, char *ostext) {
    (void)p; (void)severity; (void)oserr; (void)ostext;
    fprintf(stderr, "bench-freetds: db-lib error %d: %s\n", dberr, text);
    return INT_CANCEL;
}

static int on_message(DBPROCESS *p, DBINT number, int state, int severity, char *text, char *server,
                      char *proc, int line) {
    (void)p; (void)state; (void)server; (void)proc; (void)line;
    if (severity > 10) fprintf(stderr, "bench-freetds: server error %d: %s\n", (int)number, text);
    return 0;
}

/* Peak resident set of this process (VmHWM), in KiB; -1 when unknown. */
static long peak_rss_kb(void) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
    }
    fclose(f);
    return kb;
}

static char cells[MAX_COLS][CELL];

/* Runs sql and reads every row with every column bound as text; the rows
 * read, or -1. */
static long run(DBPROCESS *db, const char *sql) {
    long rows = 0;
    RETCODE rc;
    if (dbcmd(db, sql) == FAIL || dbsqlexec(db) == FAIL) return -1;
    while ((rc = dbresults(db)) != NO_MORE_RESULTS) {
        if (rc == FAIL) return -1;
        int ncols = dbnumcols(db);
        if (ncols > MAX_COLS) return -1;
        for (int c = 0; c < ncols; c++) {
            if (dbbind(db, c + 1, NTBSTRINGBIND, CELL, (BYTE *)cells[c]) == FAIL) return -1;
        }
        STATUS st;
        while ((st = dbnextrow(db)) != NO_MORE_ROWS) {
            if (st == FAIL) return -1;
            rows++;
        }
    }
    return rows;
}

static const char *server_name = "bench";

static DBPROCESS *open_db(const char *password) {
    LOGINREC *login = dblogin();
    if (login == NULL) return NULL;
    DBSETLUSER(login, "sa");
    DBSETLPWD(login, password);
    DBSETLAPP(login, "bench-freetds");
    DBSETLCHARSET(login, "UTF-8");
    DBSETLVERSION(login, DBVERSION_74);
    DBPROCESS *db = dbopen(login, server_name);
    dbloginfree(login);
    return db;
}

int main(int argc, char **argv) {
    const char *password = getenv("BENCH_PASSWORD");
    if ((argc != 4 && argc != 5) || password == NULL) {
        fprintf(stderr, "usage: bench-freetds LATENCY_ITERATIONS ROWS REPS [SERVER] (BENCH_PASSWORD, FREETDSCONF)\n");
        return 2;
    }
    if (argc == 5) server_name = argv[4];
    int iterations = atoi(argv[1]);
    long nrows = atol(argv[2]);
    int reps = atoi(argv[3]);
    if (dbinit() == FAIL) return 1;
    dberrhandle(on_error);
    dbmsghandle(on_message);

    double *lat = calloc((size_t)(iterations > 0 ? iterations : 1), sizeof *lat);
    for (int i = 0; i < iterations; i++) {
        double t0 = now_us();
        DBPROCESS *db = open_db(password);
        long n = db != NULL ? run(db, "SELECT 1") : -1;
        if (db != NULL) dbclose(db);
        lat[i] = now_us() - t0;
        if (n != 1 || strcmp(cells[0], "1") != 0) return 1;
    }
    if (iterations > 0) printf("latency_us %.1f\n", median(lat, iterations));
    free(lat);

    if (nrows > 0 && reps > 0) {
        DBPROCESS *db = open_db(password);
        if (db == NULL) return 1;
        char sql[128];
        snprintf(sql, sizeof sql, "SELECT * FROM bench_rows_%ld", nrows);
        double *ms = calloc((size_t)reps, sizeof *ms);
        for (int r = 0; r < reps; r++) {
            double t0 = now_us();
            long n = run(db, sql);
            ms[r] = (now_us() - t0) / 1000;
            if (n != nrows) {
                fprintf(stderr, "bench-freetds: %ld rows, not %ld\n", n, nrows);
                return 1;
            }
        }
        dbclose(db);
        printf("rows_ms %.3f\n", median(ms, reps));
        free(ms);
        /* Cells of the last row read: the last one is row nrows - 1. */
        printf("rows_last %s|%s|%s|%s\n", cells[0], cells[1], cells[2], cells[3]);
    }
    dbexit();
    printf("peak_kb %ld\n", peak_rss_kb());
    return 0;
}
