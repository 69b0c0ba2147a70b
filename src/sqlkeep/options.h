// The backup options: one row per configuration key that shapes a backup,
// with its kind, default, range, statement fragments and the flag of
// `sqlkeep backup` that sets it. The parser (options.cpp), the statements
// (statements.cpp) and the command line read this one table, so a new
// option is a new row. Plain data: the command line includes it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlkeep/config.h"

enum opt_kind : uint8_t {
    OPT_SWITCH,  // true or false (also quoted)
    OPT_CHOICE,  // one of the row's words; the index of the word is stored
    OPT_COUNT,   // a JSON number of digits in [lo, hi], a multiple of step
    OPT_TEXT,    // text of at most hi UTF-16 units, sent inside N'...'
    OPT_NAME,    // a name of at most hi UTF-16 units, sent inside [...]
    OPT_PATHS,   // a string, or an array of 1 to MAX_STRIPES strings
};

constexpr int OPT_WORDS = 5;

struct backup_option {
    const char *key;
    opt_kind kind;
    size_t offset;  // of the field in backup_config: int32_t, or char[cap]
    size_t cap;     // OPT_TEXT, OPT_NAME: the field's capacity
    int32_t def;    // the value of an int32_t field when the key is absent
    int64_t lo, hi, step;
    // OPT_CHOICE: the values as the document writes them (token text,
    // quoted or not); the stored value is the index. A null word is the
    // value when the key is absent and cannot be written.
    const char *words[OPT_WORDS];
    // WITH options of the backup statement. OPT_SWITCH: [0] when false, [1]
    // when true; OPT_CHOICE: one per word; OPT_COUNT (when not 0), OPT_TEXT
    // and OPT_NAME (when not empty): [0], where %d or %s stands for the
    // number or the escaped text. Null:
    // nothing, or built by statements.cpp itself (the target, the kind, the
    // compression the edition allows, the encryption clause).
    const char *with[OPT_WORDS];
    const char *verify_with;  // the same for RESTORE VERIFYONLY (when true / not empty)
    // The command line: the flag, the name of its value in the help (null
    // for a flag without a value, which sets `flag_sets`), the words it
    // takes for a choice (index as in words; the words of the document that
    // are texts are taken too), and one line of help.
    const char *flag;
    const char *flag_value;
    const char *flag_words[OPT_WORDS];
    int32_t flag_sets;
    const char *help;
};

// The rows in the order of their WITH options in the backup statement.
// STATS = 5 comes first (after DIFFERENTIAL), as it always has.
inline constexpr backup_option BACKUP_OPTIONS[] = {
    {"backup_type", OPT_CHOICE, offsetof(backup_config, backup_type), 0, BACKUP_FULL, 0, 0, 0,
     {"full", "differential", "log"}, {}, nullptr,
     "--type", "full|differential|log", {"full", "diff", "log"}, 0,
     "full (BACKUP DATABASE), differential (WITH DIFFERENTIAL) or log (BACKUP LOG)"},
    {"compression", OPT_CHOICE, offsetof(backup_config, compression), 0, COMPRESSION_AUTO, 0, 0, 0,
     {"false", "true", "auto"}, {}, nullptr,
     "--compression", "on|off|auto", {"off", "on", "auto"}, 0,
     "COMPRESSION, NO_COMPRESSION, or COMPRESSION where the edition can compress"},
    {"copy_only", OPT_SWITCH, offsetof(backup_config, copy_only), 0, 0, 0, 0, 0,
     {}, {nullptr, ", COPY_ONLY"}, nullptr,
     "--copy-only", nullptr, {}, 1, "a COPY_ONLY backup, outside the backup chain"},
    {"checksum", OPT_SWITCH, offsetof(backup_config, checksum), 0, 1, 0, 0, 0,
     {}, {nullptr, ", CHECKSUM"}, ", CHECKSUM",
     "--no-checksum", nullptr, {}, 0, "leave out CHECKSUM (page checks while writing and verifying)"},
    {"init", OPT_SWITCH, offsetof(backup_config, init), 0, 0, 0, 0, 0,
     {}, {nullptr, ", INIT"}, nullptr,
     "--init", nullptr, {}, 1, "INIT: overwrite the backup sets in the file instead of appending"},
    {"name", OPT_TEXT, offsetof(backup_config, name), SYSNAME_CAP, 0, 0, 128, 0,
     {}, {", NAME = N'%s'"}, nullptr,
     "--name", "TEXT", {}, 0, "the backup set's name (up to 128 characters)"},
    {"description", OPT_TEXT, offsetof(backup_config, description), DESCRIPTION_CAP, 0, 0, 255, 0,
     {}, {", DESCRIPTION = N'%s'"}, nullptr,
     "--description", "TEXT", {}, 0, "the backup set's description (up to 255 characters)"},
    {"max_transfer_size", OPT_COUNT, offsetof(backup_config, max_transfer_size), 0, 0, 65536, 4194304, 65536,
     {}, {", MAXTRANSFERSIZE = %d"}, nullptr,
     "--max-transfer-size", "BYTES", {}, 0, "MAXTRANSFERSIZE: 65536 to 4194304, a multiple of 65536"},
    {"buffer_count", OPT_COUNT, offsetof(backup_config, buffer_count), 0, 0, 1, 4096, 1,
     {}, {", BUFFERCOUNT = %d"}, nullptr,
     "--buffer-count", "N", {}, 0, "BUFFERCOUNT: 1 to 4096"},
    {"encryption_algorithm", OPT_CHOICE, offsetof(backup_config, encryption_algorithm), 0, 0, 0, 0, 0,
     {nullptr, "AES_128", "AES_192", "AES_256", "TRIPLE_DES_3KEY"}, {}, nullptr,
     "--backup-encryption", "ALG", {nullptr, "AES_128", "AES_192", "AES_256", "TRIPLE_DES_3KEY"}, 0,
     "ENCRYPTION (ALGORITHM = ALG, ...): AES_128, AES_192, AES_256 or TRIPLE_DES_3KEY"},
    {"encryption_certificate", OPT_NAME, offsetof(backup_config, encryption_certificate), SYSNAME_CAP, 0, 0,
     128, 0, {}, {}, nullptr,
     "--backup-certificate", "NAME", {}, 0, "the server certificate that encrypts the backup"},
    {"encryption_asymmetric_key", OPT_NAME, offsetof(backup_config, encryption_asymmetric_key), SYSNAME_CAP,
     0, 0, 128, 0, {}, {}, nullptr,
     "--backup-asymmetric-key", "NAME", {}, 0, "the server asymmetric key that encrypts the backup"},
    {"credential", OPT_TEXT, offsetof(backup_config, credential), SYSNAME_CAP, 0, 0, 128, 0,
     {}, {", CREDENTIAL = N'%s'"}, ", CREDENTIAL = N'%s'",
     "--credential", "NAME", {}, 0, "the server credential for a URL target"},
    {"verify", OPT_SWITCH, offsetof(backup_config, verify), 0, 1, 0, 0, 0,
     {}, {}, nullptr,
     "--no-verify", nullptr, {}, 0, "skip RESTORE VERIFYONLY"},
    {"dry_run", OPT_SWITCH, offsetof(backup_config, dry_run), 0, 0, 0, 0, 0,
     {}, {}, nullptr,
     "--dry-run", nullptr, {}, 1, "log in, check the edition, show the statements; send no backup"},
    {"only_preferred_replica", OPT_SWITCH, offsetof(backup_config, only_preferred_replica), 0, 0, 0, 0, 0,
     {}, {}, nullptr,
     "--only-preferred-replica", nullptr, {}, 1,
     "back up only where this replica is the preferred backup replica of its availability group"},
    {"cleanup_hours", OPT_COUNT, offsetof(backup_config, cleanup_hours), 0, 0, 1, 87600, 1,
     {}, {}, nullptr,
     "--cleanup-hours", "N", {}, 0,
     "after a verified backup, delete this database's files of its kind older than N hours in its folders "
     "(never what the newest restorable chain needs)"},
    {"cleanup_dry_run", OPT_SWITCH, offsetof(backup_config, cleanup_dry_run), 0, 0, 0, 0, 0,
     {}, {}, nullptr,
     "--cleanup-dry-run", nullptr, {}, 1, "list the files the cleanup would delete; delete none"},
    {"out_path", OPT_PATHS, offsetof(backup_config, out_path), PATH_CAP, 0, 1, MAX_STRIPES, 0,
     {}, {}, nullptr, nullptr, nullptr, {}, 0,
     "a file, or an array of up to 64 stripes; https:// and s3:// are URL targets"},
};

inline constexpr size_t BACKUP_OPTION_COUNT = sizeof BACKUP_OPTIONS / sizeof BACKUP_OPTIONS[0];

// The row of key, or null.
constexpr const backup_option *backup_option_named(const char *key) {
    for (const backup_option &o : BACKUP_OPTIONS) {
        const char *a = o.key, *b = key;
        while (*a != '\0' && *a == *b) a++, b++;
        if (*a == *b) return &o;
    }
    return nullptr;
}
