// Restore plans: which backup sets, in which order, bring a database to a
// stop point. A pure function of backup-set records (from msdb history or
// from the media's headers): no server, no clock, no I/O. LSNs are decimal
// digit strings compared as numbers (they exceed 64 bits); times are ISO
// 8601 texts brought to one width so that they compare as text.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LSN_CAP = 40;   // numeric(38,0) digits and the terminator
constexpr size_t TIME_CAP = 24;  // yyyy-mm-ddThh:mm:ss.mmm and the terminator
constexpr size_t GUID_CAP = 40;
constexpr size_t SET_KEY_CAP = 64;
constexpr int PLAN_MAX_FILES = 64;  // media families of one set

// One backup set as history or a media header describes it.
struct backup_set_info {
    char kind;          // 'D' full, 'I' differential, 'L' log
    int32_t position;   // in its media (WITH FILE = n)
    int32_t copy_only;  // 1 for a COPY_ONLY backup
    int32_t has_checksums;  // 1 when the set was written WITH CHECKSUM
    char first_lsn[LSN_CAP];
    char last_lsn[LSN_CAP];
    char checkpoint_lsn[LSN_CAP];
    char database_backup_lsn[LSN_CAP];
    char started_at[TIME_CAP];   // as time_normalize writes them
    char finished_at[TIME_CAP];
    char fork[GUID_CAP];         // the recovery fork it ends on; empty when not known
    char key[SET_KEY_CAP];       // identity: the stripes of one set share it
    int32_t nfiles;
    uint32_t files[PLAN_MAX_FILES];  // offsets of its files' paths in the catalogue's pool, by family
};

// The sets a plan chooses from, with the paths of their files.
struct backup_catalog {
    backup_set_info *sets;  // malloc'd
    size_t nsets, cap;
    char *pool;  // the paths, each NUL-terminated
    size_t pool_len, pool_cap;
    // Open addressing over the sets' keys: slot = set index + 1, 0 empty;
    // index_cap a power of two, at least twice nsets (malloc'd).
    uint32_t *index;
    size_t index_cap;
};

// Adds one file of a set: a set of a key already in the catalogue gains the
// file (family numbers from 1 order its files; a family seen twice is kept
// once), a new key adds the set with that one file. The set's own files are
// ignored. Keys are found through a hash index: adding n sets is linear. 0,
// or -1 when memory ran out or the set has more than PLAN_MAX_FILES files.
int catalog_add(backup_catalog *c, const backup_set_info *set, const char *path, int family);
// The path of a set's file i.
const char *catalog_file(const backup_catalog *c, const backup_set_info *set, int i);
void catalog_free(backup_catalog *c);

// Where a restore is to stop.
struct plan_stop {
    enum stop_kind { LATEST, AT_TIME, AT_LSN } kind;
    char value[LSN_CAP];  // AT_TIME: as time_normalize writes it; AT_LSN: digits
};

struct restore_plan {
    size_t *steps;   // indices into the catalogue's sets, in restore order (malloc'd)
    size_t nsteps;
    int stop_step;   // the step that carries the STOPAT, -1 when none does
    char reaches_lsn[LSN_CAP];
    char reaches_time[TIME_CAP];
    char why[256];   // when no plan could be made
};

// The plan to the stop point: the newest full backup (not COPY_ONLY) that
// finished by the stop point; the newest differential whose
// database_backup_lsn is that full's checkpoint_lsn, finished by then; then
// log backups, empty ones skipped, each holding the LSN the one before ended
// at (first_lsn <= it < last_lsn), up to the one holding the stop point;
// every set on the full's recovery fork. 0 with the plan; -1 with `why` when
// the sets cannot reach the stop point ("no full backup to start from", "no
// full backup finished before the stop point", "the log chain
// breaks at LSN N ...", "the newest log backup ends at LSN N, before the
// stop point", "out of memory"). Free the plan with plan_free.
int plan_restore(const backup_catalog *c, const plan_stop *stop, restore_plan *out);
void plan_free(restore_plan *p);

// -1, 0 or 1 as LSN a is below, equal to or above b: decimal digit strings
// of any length, leading zeros ignored.
int lsn_cmp(const char *a, const char *b);

// 1 when s is 1 to 38 decimal digits.
int lsn_valid(const char *s);

// An ISO 8601 time (yyyy-mm-ddThh:mm:ss, a space for the T allowed, with a
// fraction of 1 to 7 digits or none) as yyyy-mm-ddThh:mm:ss.mmm (the
// fraction cut or padded to 3 digits). 0, or -1 for any other text.
int time_normalize(const char *in, char out[TIME_CAP]);
