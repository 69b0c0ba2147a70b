// The token stream of a batch answer (MS-TDS 2.2.7), walked over bytes that
// may still be arriving: a token that is not complete yet stops the walk
// before it, and the walk resumes there when more bytes have come. Only on
// the final bytes of the answer do the cut-short rules apply. No socket
// calls here; messages reach the connection's on_msg as they are walked.
#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

unsigned get_u16le(const uint8_t *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

constexpr int CUT_SHORT = -1;
constexpr int UNSUPPORTED = -2;

// Bytes a value of the time types takes for a fractional-second scale
// (MS-TDS 2.2.5.4.2): 3 to 5 for the time, plus 3 for a date, plus 2 for
// an offset.
int32_t time_size(uint8_t type, uint8_t scale) {
    int32_t t = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
    if (type == tds::TYPE_DATETIME2N) return t + 3;
    if (type == tds::TYPE_DATETIMEOFFSETN) return t + 5;
    return t;
}

// TYPE_INFO of one column after its type code (MS-TDS 2.2.5.6). Returns the
// bytes it takes, CUT_SHORT or UNSUPPORTED.
int read_type_info(const uint8_t *p, const uint8_t *end, tds_column *col) {
    size_t left = static_cast<size_t>(end - p);
    switch (col->type) {
        case tds::TYPE_GUID: case tds::TYPE_INTN: case tds::TYPE_BITN: case tds::TYPE_FLTN:
        case tds::TYPE_MONEYN: case tds::TYPE_DATETIMN:
            if (left < 1) return CUT_SHORT;
            col->size = p[0];
            return 1;
        case tds::TYPE_INT1: case tds::TYPE_BIT: col->size = 1; return 0;
        case tds::TYPE_INT2: col->size = 2; return 0;
        case tds::TYPE_INT4: case tds::TYPE_FLT4: case tds::TYPE_DATETIM4: case tds::TYPE_MONEY4:
            col->size = 4;
            return 0;
        case tds::TYPE_INT8: case tds::TYPE_FLT8: case tds::TYPE_DATETIME: case tds::TYPE_MONEY:
            col->size = 8;
            return 0;
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN:
            if (left < 3) return CUT_SHORT;
            col->size = p[0];
            col->precision = p[1];
            col->scale = p[2];
            return 3;
        case tds::TYPE_BIGVARCHR: case tds::TYPE_BIGCHAR: case tds::TYPE_NVARCHAR:
        case tds::TYPE_NCHAR:
            if (left < 7) return CUT_SHORT;  // maximum length, then the collation
            col->size = static_cast<int32_t>(get_u16le(p));
            return 7;
        case tds::TYPE_DATEN: col->size = 3; return 0;
        case tds::TYPE_TIMEN: case tds::TYPE_DATETIME2N: case tds::TYPE_DATETIMEOFFSETN:
            if (left < 1) return CUT_SHORT;
            col->scale = p[0];
            col->size = time_size(col->type, p[0]);
            return 1;
        default: return UNSUPPORTED;
    }
}

// Appends one server error text to the chain: texts in their order, joined
// by a space, cut to the capacity of err on a character boundary.
void chain_error(token_walk *w, const char *text) {
    size_t sep = w->chain_len > 0 ? 1 : 0;
    if (w->chain_len + sep >= TDS_ERR_CAP - 1) return;
    size_t room = TDS_ERR_CAP - 1 - w->chain_len - sep;
    size_t n = utf8_cut(text, strlen(text), room);
    if (n == 0) return;
    if (sep) w->chain[w->chain_len++] = ' ';
    memcpy(w->chain + w->chain_len, text, n);
    w->chain_len += n;
    w->chain[w->chain_len] = '\0';
}

// An ERROR or INFO body (MS-TDS 2.2.7.10, 2.2.7.13) of body_len bytes.
void read_message(token_walk *w, tds_conn *conn, bool is_error, const uint8_t *body,
                  size_t body_len) {
    if (body_len <= 8) return;
    int32_t number = static_cast<int32_t>(body[0] | static_cast<uint32_t>(body[1]) << 8 |
                                          static_cast<uint32_t>(body[2]) << 16 |
                                          static_cast<uint32_t>(body[3]) << 24);
    uint8_t cls = body[5];
    size_t units = get_u16le(body + 6);
    char text[TDS_ERR_CAP] = "";
    if (8 + 2 * units <= body_len) ucs2_to_utf8(body + 8, 2 * units, text, sizeof text);
    if (is_error && cls > 10) {
        chain_error(w, text[0] != '\0' ? text : "sql error");
        w->failed = 1;
    } else if (conn->on_msg != nullptr && text[0] != '\0') {
        conn->on_msg(conn->msg_ctx, number, text);
    }
}

enum class outcome { done, wait, ended, failed };

outcome fail(tds_conn *conn, const char *text) {
    set_err(conn, text);
    return outcome::failed;
}

// COLMETADATA (MS-TDS 2.2.7.4) at tok; *next receives the end of the token.
outcome read_colmetadata(token_walk *w, tds_conn *conn, const uint8_t *tok, const uint8_t *end,
                         bool final, const uint8_t **next) {
    const uint8_t *p = tok + 1;
    if (end - p < 2) return final ? outcome::ended : outcome::wait;
    unsigned count = get_u16le(p);
    p += 2;
    tds_meta *meta = w->meta;
    if (count == 0xFFFF) {  // no metadata
        meta->ncols = 0;
        *next = p;
        return outcome::done;
    }
    if (count > TDS_MAX_COLS) return fail(conn, "too many columns");
    meta->ncols = static_cast<int>(count);
    for (unsigned j = 0; j < count; j++) {
        tds_column *col = &meta->cols[j];
        if (end - p < 7) return final ? fail(conn, "bad colmeta") : outcome::wait;
        p += 6;  // user type (4 bytes), flags (2 bytes)
        col->type = *p++;
        col->precision = 0;
        col->scale = 0;
        int info = read_type_info(p, end, col);
        if (info == UNSUPPORTED) return fail(conn, "unsupported column type");
        if (info == CUT_SHORT) return final ? fail(conn, "bad colmeta") : outcome::wait;
        p += info;
        // Column name: B_VARCHAR, length in characters.
        if (end - p < 1) return final ? fail(conn, "bad colmeta") : outcome::wait;
        size_t bytes = 2 * static_cast<size_t>(*p++);
        if (static_cast<size_t>(end - p) < bytes) return final ? fail(conn, "bad colmeta") : outcome::wait;
        ucs2_to_utf8(p, bytes, col->name, sizeof col->name);
        p += bytes;
    }
    *next = p;
    return outcome::done;
}

// ROW or NBCROW (MS-TDS 2.2.7.19, 2.2.7.15) at tok.
outcome read_row(token_walk *w, tds_conn *conn, const uint8_t *tok, const uint8_t *end,
                 bool final, const uint8_t **next) {
    const tds_meta *meta = w->meta;
    if (meta->ncols == 0) return fail(conn, "row before metadata");
    bool nbc = *tok == tds::TOKEN_NBCROW;
    const uint8_t *p = tok + 1;
    const uint8_t *bitmap = nullptr;
    if (nbc) {
        size_t bytes = (static_cast<size_t>(meta->ncols) + 7) / 8;
        if (static_cast<size_t>(end - p) < bytes) return final ? fail(conn, "bad nbcrow") : outcome::wait;
        bitmap = p;
        p += bytes;
    }
    bool into_array = w->rows != nullptr && w->stored < w->capacity;
    tds_row *row = into_array ? &w->rows[w->stored] : w->scratch;
    for (int j = 0; j < meta->ncols; j++) {
        // A row that is not kept is still decoded whole, value by value, so
        // that a malformed one fails the answer; one cell takes each value.
        char *cell = row != nullptr ? row->cells[j] : w->cell;
        int32_t *is_null = row != nullptr ? &row->is_null[j] : &w->cell_null;
        if (bitmap != nullptr && (bitmap[j / 8] >> (j % 8) & 1)) {
            cell[0] = '\0';
            *is_null = 1;
            continue;
        }
        int used = read_value(p, end, &meta->cols[j], cell, TDS_CELL_CAP, is_null);
        if (used < 0) {
            // Every type the metadata accepted is decodable, so a value that
            // does not decode before the final bytes is only incomplete.
            if (!final) return outcome::wait;
            return fail(conn, nbc ? "nbcrow parse failed" : "row parse failed");
        }
        p += used;
    }
    if (into_array) w->stored++;
    w->decoded++;
    *next = p;
    return outcome::done;
}

// A token of a fixed size n, or one with a 2-byte length: where it ends.
outcome skip(const uint8_t *tok, const uint8_t *end, size_t n, bool final, const uint8_t **next) {
    if (static_cast<size_t>(end - tok) < n) return final ? outcome::ended : outcome::wait;
    *next = tok + n;
    return outcome::done;
}

}  // namespace

void token_walk_init(token_walk *w, tds_meta *meta, tds_row *rows, int capacity, tds_row *scratch) {
    memset(w, 0, sizeof *w);
    w->meta = meta;
    w->rows = rows;
    w->capacity = capacity > 0 ? capacity : 0;
    w->scratch = scratch;
    meta->ncols = 0;
}

int64_t walk_tokens(token_walk *w, tds_conn *conn, const uint8_t *start, const uint8_t *end,
                    int final) {
    const uint8_t *p = start;
    while (p < end && !w->ended) {
        const uint8_t *next = nullptr;
        outcome o;
        uint8_t code = *p;
        switch (code) {
            case tds::TOKEN_RETURNSTATUS:
                o = skip(p, end, 5, final, &next);
                break;
            case tds::TOKEN_DONE: case tds::TOKEN_DONEPROC: case tds::TOKEN_DONEINPROC:
                o = skip(p, end, 13, final, &next);  // status, command, 8-byte row count
                break;
            case tds::TOKEN_ORDER: case tds::TOKEN_ENVCHANGE: case tds::TOKEN_ERROR:
            case tds::TOKEN_INFO: {
                if (end - p < 3) {
                    o = final ? outcome::ended : outcome::wait;
                    break;
                }
                size_t body_len = get_u16le(p + 1);
                o = skip(p, end, 3 + body_len, final, &next);
                if (o == outcome::done && (code == tds::TOKEN_ERROR || code == tds::TOKEN_INFO))
                    read_message(w, conn, code == tds::TOKEN_ERROR, p + 3, body_len);
                break;
            }
            case tds::TOKEN_COLMETADATA:
                o = read_colmetadata(w, conn, p, end, final, &next);
                break;
            case tds::TOKEN_ROW: case tds::TOKEN_NBCROW:
                o = read_row(w, conn, p, end, final, &next);
                break;
            default:  // RETURNVALUE, TABNAME and anything else end the walk
                o = outcome::ended;
                break;
        }
        if (o == outcome::failed) return -1;
        if (o == outcome::wait) break;
        if (o == outcome::ended) {
            w->ended = 1;
            return end - start;  // the rest is not read
        }
        p = next;
    }
    return p - start;
}

int token_walk_finish(token_walk *w, tds_conn *conn) {
    if (w->failed) {
        set_err(conn, w->chain);
        return -1;
    }
    return w->stored;
}
