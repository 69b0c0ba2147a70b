// The restore keys of a configuration document, read from its jsmn tokens
// beside the backup keys (which parse_config reads and checks): operation,
// source_database, from, stop_at, stop_at_lsn, move, data_folder,
// log_folder, replace, finish, standby_file, plan_only, single_user,
// scratch_database and position. No heap memory.
#include <cstdio>
#include <cstring>

#include "common/utf8.h"
#include "sqlkeep/json_tokens.h"
#include "sqlkeep/restore.h"
#include "sqlkeep/s3_bucket.h"

namespace {

using json_tokens::MAX_TOKENS;
using json_tokens::tok_is;
using json_tokens::tok_len;
using json_tokens::tok_skip;

void refuse(restore_config *rc, const char *why) {
    if (rc->refused[0] == '\0') snprintf(rc->refused, sizeof rc->refused, "%s", why);
}

// A string token copied whole into dst; false when it is not a string or does not fit.
bool take_string(const char *js, const jsmntok_t *t, char *dst, size_t cap) {
    if (t->type != JSMN_STRING) return false;
    int cut = 0;
    if (json_string_copy(js, t->start, t->end, dst, cap, &cut) < 0 || cut) return false;
    return true;
}

// true or false (also quoted, as the backup switches take them).
bool take_switch(const char *js, const jsmntok_t *t, int32_t *out) {
    if (t->type != JSMN_PRIMITIVE && t->type != JSMN_STRING) return false;
    if (tok_is(js, t, "true")) *out = 1;
    else if (tok_is(js, t, "false")) *out = 0;
    else return false;
    return true;
}

bool is_url(const char *p) { return strncmp(p, "https://", 8) == 0 || strncmp(p, "s3://", 5) == 0; }

// "history", "bucket", or an array of 1 to RESTORE_MAX_FROM file names or URLs, all of one kind.
bool take_from(const char *js, const jsmntok_t *toks, int i, int count, restore_config *rc) {
    const jsmntok_t *t = &toks[i];
    if (t->type == JSMN_STRING && (tok_is(js, t, "history") || tok_is(js, t, "bucket"))) {
        rc->from_bucket = tok_is(js, t, "bucket");
        rc->from_history = !rc->from_bucket;
        return true;
    }
    if (t->type != JSMN_ARRAY || t->size < 1 || t->size > RESTORE_MAX_FROM) return false;
    rc->from_history = 0;
    rc->from_bucket = 0;
    rc->nfrom = 0;  // a later member of the key replaces an earlier one
    rc->url = 0;
    memset(rc->from, 0, sizeof rc->from);
    size_t used = 0;
    int k = i + 1;
    for (int n = 0; n < t->size && k < count; n++) {
        if (toks[k].type != JSMN_STRING) return false;
        char path[PATH_CAP];
        if (!take_string(js, &toks[k], path, sizeof path) || path[0] == '\0') return false;
        size_t len = strlen(path) + 1;
        if (used + len > sizeof rc->from) return false;
        if (n > 0 && is_url(path) != (rc->url != 0)) return false;
        rc->url = is_url(path);
        memcpy(rc->from + used, path, len);
        used += len;
        rc->nfrom++;
        k = tok_skip(toks, k, count);
    }
    return true;
}

// An object of logical file name to path.
bool take_move(const char *js, const jsmntok_t *toks, int i, int count, restore_config *rc) {
    const jsmntok_t *t = &toks[i];
    if (t->type != JSMN_OBJECT || t->size > RESTORE_MAX_MOVES) return false;
    rc->nmoves = 0;  // a later member of the key replaces an earlier one
    int k = i + 1;
    for (int n = 0; n < t->size && k + 1 < count; n++) {
        restore_move &m = rc->moves[rc->nmoves];
        if (!take_string(js, &toks[k], m.logical, sizeof m.logical) || m.logical[0] == '\0') return false;
        if (!take_string(js, &toks[k + 1], m.path, sizeof m.path) || m.path[0] == '\0') return false;
        for (int j = 0; j < rc->nmoves; j++)
            if (strcmp(rc->moves[j].logical, m.logical) == 0) return false;
        rc->nmoves++;
        k = tok_skip(toks, k + 1, count);
    }
    return true;
}

void take_key(const char *js, const jsmntok_t *toks, int i, int count, restore_config *rc) {
    const jsmntok_t *key = &toks[i], *v = &toks[i + 1];
    if (v->type == JSMN_PRIMITIVE && tok_is(js, v, "null")) return;  // null: the key's default
    if (tok_is(js, key, "operation")) {
        if (v->type != JSMN_STRING) refuse(rc, "invalid operation");
        else if (tok_is(js, v, "backup")) rc->operation = OP_BACKUP;
        else if (tok_is(js, v, "restore")) rc->operation = OP_RESTORE;
        else if (tok_is(js, v, "drill")) rc->operation = OP_DRILL;
        else refuse(rc, "invalid operation");
    } else if (tok_is(js, key, "source_database")) {
        if (!take_string(js, v, rc->source_database, sizeof rc->source_database)) refuse(rc, "invalid source_database");
    } else if (tok_is(js, key, "source_server")) {
        if (!take_string(js, v, rc->source_server, sizeof rc->source_server)) refuse(rc, "invalid source_server");
    } else if (tok_is(js, key, "from")) {
        if (!take_from(js, toks, i + 1, count, rc)) refuse(rc, "invalid from");
    } else if (tok_is(js, key, "stop_at")) {
        char text[64];
        if (!take_string(js, v, text, sizeof text) || time_normalize(text, rc->stop.value) < 0)
            refuse(rc, "invalid stop_at");
        else if (rc->stop.kind == plan_stop::AT_LSN)
            refuse(rc, "stop_at and stop_at_lsn exclude each other");
        else
            rc->stop.kind = plan_stop::AT_TIME;
    } else if (tok_is(js, key, "stop_at_lsn")) {
        // A string of digits, or a JSON integer written out (beyond a double's precision it must be a string).
        char text[LSN_CAP];
        bool ok = false;
        if (v->type == JSMN_STRING) ok = take_string(js, v, text, sizeof text);
        else if (v->type == JSMN_PRIMITIVE && tok_len(v) < sizeof text) {
            memcpy(text, js + v->start, tok_len(v));
            text[tok_len(v)] = '\0';
            ok = true;
        }
        if (!ok || !lsn_valid(text)) refuse(rc, "invalid stop_at_lsn");
        else if (rc->stop.kind == plan_stop::AT_TIME) refuse(rc, "stop_at and stop_at_lsn exclude each other");
        else {
            rc->stop.kind = plan_stop::AT_LSN;
            memcpy(rc->stop.value, text, strlen(text) + 1);
        }
    } else if (tok_is(js, key, "move")) {
        if (!take_move(js, toks, i + 1, count, rc)) refuse(rc, "invalid move");
    } else if (tok_is(js, key, "data_folder")) {
        if (!take_string(js, v, rc->data_folder, sizeof rc->data_folder)) refuse(rc, "invalid data_folder");
    } else if (tok_is(js, key, "log_folder")) {
        if (!take_string(js, v, rc->log_folder, sizeof rc->log_folder)) refuse(rc, "invalid log_folder");
    } else if (tok_is(js, key, "replace")) {
        if (!take_switch(js, v, &rc->replace)) refuse(rc, "invalid replace");
    } else if (tok_is(js, key, "plan_only")) {
        if (!take_switch(js, v, &rc->plan_only)) refuse(rc, "invalid plan_only");
    } else if (tok_is(js, key, "single_user")) {
        if (!take_switch(js, v, &rc->single_user)) refuse(rc, "invalid single_user");
    } else if (tok_is(js, key, "finish")) {
        if (v->type != JSMN_STRING) refuse(rc, "invalid finish");
        else if (tok_is(js, v, "recovery")) rc->finish = FINISH_RECOVERY;
        else if (tok_is(js, v, "norecovery")) rc->finish = FINISH_NORECOVERY;
        else if (tok_is(js, v, "standby")) rc->finish = FINISH_STANDBY;
        else refuse(rc, "invalid finish");
    } else if (tok_is(js, key, "standby_file")) {
        if (!take_string(js, v, rc->standby_file, sizeof rc->standby_file) || rc->standby_file[0] == '\0')
            refuse(rc, "invalid standby_file");
    } else if (tok_is(js, key, "scratch_database")) {
        if (!take_string(js, v, rc->scratch_database, sizeof rc->scratch_database)) refuse(rc, "invalid scratch_database");
    } else if (tok_is(js, key, "position")) {
        int32_t p = 0;
        size_t n = tok_len(v);
        bool ok = v->type == JSMN_PRIMITIVE && n >= 1 && n <= 5;
        for (size_t k = 0; ok && k < n; k++) {
            char c = js[v->start + static_cast<int>(k)];
            ok = c >= '0' && c <= '9';
            p = p * 10 + (c - '0');
        }
        if (!ok || p < 1 || p > 32767) refuse(rc, "invalid position");
        else rc->position = p;
    }
}

}  // namespace

int parse_restore_config(const char *text, restore_config *rc) {
    memset(rc, 0, sizeof *rc);
    rc->from_history = 1;
    rc->stop.kind = plan_stop::LATEST;
    jsmn_parser parser;
    jsmntok_t toks[MAX_TOKENS];
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, strlen(text), toks, MAX_TOKENS);
    if (count <= 0 || toks[0].type != JSMN_OBJECT) return -1;
    int i = 1;
    while (i + 1 < count) {
        take_key(text, toks, i, count, rc);
        i = tok_skip(toks, i + 1, count);
    }
    if (rc->finish == FINISH_STANDBY && rc->standby_file[0] == '\0') refuse(rc, "standby_file required with finish standby");
    if (rc->finish != FINISH_STANDBY && rc->standby_file[0] != '\0') refuse(rc, "standby_file needs finish standby");
    if (utf8_utf16_units(rc->source_database) > 128) refuse(rc, "invalid source_database");
    if (utf8_utf16_units(rc->scratch_database) > 128) refuse(rc, "invalid scratch_database");
    if (utf8_utf16_units(rc->source_server) > 128) refuse(rc, "invalid source_server");
    if (rc->operation == OP_DRILL && rc->finish != FINISH_RECOVERY) refuse(rc, "a drill finishes with recovery");
    return 0;
}

const char *restore_refusal(const backup_config *cfg, const restore_config *rc) {
    if (rc->refused[0] != '\0') return rc->refused;
    if (cfg->user[0] == '\0' || cfg->database[0] == '\0') return "user and database required";
    if (cfg->cut & CUT_DATABASE) return "database too long";
    if (rc->position > 0 && cfg->out_path[0] == '\0') return "position needs out_path";
    if (rc->operation == OP_DRILL && (cfg->cut & CUT_OUT_PATH)) return "out_path too long";
    if (!cfg->s3.given) {
        if (rc->from_bucket) return "from \"bucket\" needs s3";
        if (rc->source_server[0] != '\0') return "source_server needs s3";
        return nullptr;
    }
    // The objects of the target: its bucket (whose credential is made), below its prefix.
    const char *p = rc->from;
    for (int32_t i = 0; i < rc->nfrom; i++, p += strlen(p) + 1)
        if (s3_key_in_target(&cfg->s3, p) == nullptr)
            return "from URLs must be objects of the s3 bucket below its prefix";
    return nullptr;
}
