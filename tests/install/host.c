/* A small host built against an installed quorvex-sqlkeep: its headers'
 * version must be the library's, a call must answer, and the library it
 * runs with is printed (the test checks that it is the installed one). */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include <sqlkeep.h>

int main(void) {
    char want[64];
    snprintf(want, sizeof want, "quorvex-sqlkeep %d.%d.%d", SQLKEEP_VERSION_MAJOR, SQLKEEP_VERSION_MINOR,
             SQLKEEP_VERSION_PATCH);
    const char *version = sqlkeep_version();
    if (strcmp(version, want) != 0 || strcmp(version + strlen("quorvex-sqlkeep "), SQLKEEP_VERSION) != 0) {
        fprintf(stderr, "library says %s, headers say %s\n", version, want);
        return 1;
    }
    const char *answer = sqlkeep_test_connection("{}");
    /* Answers only gain members: check the ones this host relies on. */
    if (strncmp(answer, "{\"ok\":false,\"error\":\"user required\",", 36) != 0 ||
        strstr(answer, "\"error_kind\":\"config\"") == NULL) {
        fprintf(stderr, "unexpected answer %s\n", answer);
        return 1;
    }
    /* The file the loader mapped for the library. */
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return 1;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        char *path = strchr(line, '/');
        size_t n = path != NULL ? strcspn(path, "\n") : 0;
        /* The file itself is quorvex-sqlkeep.so.MAJOR.MINOR.PATCH. */
        const char *base = n > 0 ? path + n : NULL;
        while (base != NULL && base > path && base[-1] != '/') base--;
        if (base != NULL && strncmp(base, "quorvex-sqlkeep.so", strlen("quorvex-sqlkeep.so")) == 0) {
            printf("%.*s\n", (int)n, path);
            found = 1;
        }
    }
    fclose(maps);
    return found ? 0 : 1;
}
