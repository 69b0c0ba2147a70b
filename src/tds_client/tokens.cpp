// The token stream of a login or batch answer (MS-TDS 2.2.7), walked over
// bytes that may still be arriving: a token that is not complete yet stops
// the walk before it, and the walk resumes there when more bytes have come.
// Every token is stepped over by its length (MS-TDS 2.2.4): the walker reads
// the ones it uses and knows the length of the others, so nothing it does
// not use hides what follows. Bytes that are not a token, and a token cut
// short by the end of the answer, fail the answer. No socket calls here;
// messages reach the connection's on_msg as they are walked.
#include <cstdio>
#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

unsigned get_u16le(const uint8_t *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }
uint32_t get_u32le(const uint8_t *p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

constexpr int CUT_SHORT = -1;
constexpr int UNSUPPORTED = -2;

// Bytes of a B_VARCHAR (1-byte length in characters) or, with wide, a
// US_VARCHAR (2-byte length) at p, or CUT_SHORT.
int name_size(const uint8_t *p, size_t left, bool wide) {
    size_t head = wide ? 2 : 1;
    if (left < head) return CUT_SHORT;
    size_t units = wide ? get_u16le(p) : p[0];
    if (left - head < 2 * units) return CUT_SHORT;
    return static_cast<int>(head + 2 * units);
}

// TYPE_INFO of one column after its type code (MS-TDS 2.2.5.6). Returns the
// bytes it takes, CUT_SHORT or UNSUPPORTED. *codepage receives the code page
// of the column's collation (0 for a type without one).
int read_type_info(const uint8_t *p, const uint8_t *end, tds_column *col, uint16_t *codepage) {
    size_t left = static_cast<size_t>(end - p);
    *codepage = 0;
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
            *codepage = collation_codepage(p + 2);
            return 7;
        case tds::TYPE_BIGVARBIN: case tds::TYPE_BIGBINARY:
            if (left < 2) return CUT_SHORT;
            col->size = static_cast<int32_t>(get_u16le(p));
            return 2;
        case tds::TYPE_SSVARIANT:
            if (left < 4) return CUT_SHORT;
            col->size = static_cast<int32_t>(get_u32le(p) & 0x7FFFFFFF);
            return 4;
        case tds::TYPE_TEXT: case tds::TYPE_NTEXT: case tds::TYPE_IMAGE: {
            // A 4-byte maximum length, the collation (not for IMAGE), then the
            // table name in parts (a count, then each part as US_VARCHAR).
            bool collated = col->type != tds::TYPE_IMAGE;
            size_t head = collated ? 9 : 4;
            if (left < head + 1) return CUT_SHORT;
            col->size = static_cast<int32_t>(get_u32le(p) & 0x7FFFFFFF);
            if (collated) *codepage = collation_codepage(p + 4);
            size_t at = head + 1;
            for (unsigned part = 0; part < p[head]; part++) {
                int n = name_size(p + at, left - at, true);
                if (n < 0) return CUT_SHORT;
                at += static_cast<size_t>(n);
            }
            return static_cast<int>(at);
        }
        case tds::TYPE_XML: {
            // Whether a schema is bound; then its database, owning schema
            // (B_VARCHAR) and collection (US_VARCHAR).
            if (left < 1) return CUT_SHORT;
            col->size = tds::MAX_KIND;
            size_t at = 1;
            if (p[0] != 0) {
                for (int i = 0; i < 3; i++) {
                    int n = name_size(p + at, left - at, i == 2);
                    if (n < 0) return CUT_SHORT;
                    at += static_cast<size_t>(n);
                }
            }
            return static_cast<int>(at);
        }
        case tds::TYPE_UDT: {
            // Maximum length, then database, schema and type (B_VARCHAR) and
            // the assembly-qualified name (US_VARCHAR). Values travel as PLP.
            if (left < 2) return CUT_SHORT;
            col->size = static_cast<int32_t>(get_u16le(p));
            size_t at = 2;
            for (int i = 0; i < 4; i++) {
                int n = name_size(p + at, left - at, i == 3);
                if (n < 0) return CUT_SHORT;
                at += static_cast<size_t>(n);
            }
            return static_cast<int>(at);
        }
        case tds::TYPE_DATEN: col->size = 3; return 0;
        case tds::TYPE_TIMEN: case tds::TYPE_DATETIME2N: case tds::TYPE_DATETIMEOFFSETN:
            if (left < 1) return CUT_SHORT;
            col->scale = p[0];
            col->size = time_value_size(col->type, p[0]);
            return 1;
        default: return UNSUPPORTED;
    }
}

unsigned get_u16be(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// Appends one server error text to the chain: texts in their order, joined
// by a space, cut to the capacity of err on a character boundary. A login
// answer keeps only its first text, the cause (18456 follows it).
void chain_error(token_walk *w, const char *text) {
    if (w->login && w->chain_len > 0) return;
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

// An ERROR or INFO body (MS-TDS 2.2.7.10, 2.2.7.13) of body_len bytes:
// number (4), state (1), class (1), then the text as US_VARCHAR.
void read_message(token_walk *w, tds_conn *conn, bool is_error, const uint8_t *body,
                  size_t body_len) {
    if (body_len < 6) return;
    uint8_t cls = body[5];
    char text[TDS_ERR_CAP] = "";
    if (body_len > 8) {
        size_t units = get_u16le(body + 6);
        if (8 + 2 * units <= body_len) ucs2_to_utf8(body + 8, 2 * units, text, sizeof text);
    }
    if (tds_trace_on() && body_len >= 4)
        tds_trace("%s %d, class %u: %s", is_error ? "error" : "info", static_cast<int32_t>(get_u32le(body)), cls, text);
    if (is_error && cls > 10) {
        if (!w->failed && !w->discard && body_len >= 4) {
            w->first_number = static_cast<int32_t>(get_u32le(body));
            w->first_class = cls;
        }
        if (!w->discard) chain_error(w, text[0] != '\0' ? text : w->login ? "login failed" : "sql error");
        w->failed = 1;
        const tds_conn_ext *x = conn->buf != nullptr ? conn_ext(conn) : nullptr;
        if (x != nullptr && x->on_error != nullptr && !w->discard && body_len >= 4)
            x->on_error(conn->msg_ctx, static_cast<int32_t>(get_u32le(body)), text);
        return;
    }
    if (body_len <= 8 || w->discard) return;
    int32_t number = static_cast<int32_t>(get_u32le(body));
    if (conn->on_msg != nullptr && text[0] != '\0') conn->on_msg(conn->msg_ctx, number, text);
}

// done: the token was walked (next is its end); wait: it has not all
// arrived and nothing of it is consumed; partial: it has not all arrived and
// the bytes up to next are consumed (an open row).
enum class outcome { done, wait, partial, failed };

// A decoding failure: bytes that are not what their token says, unless
// code names another failure.
outcome fail(tds_conn *conn, const char *text, tds_code code = TDS_E_MALFORMED) {
    set_err(conn, code, text);
    return outcome::failed;
}

outcome fail_code(tds_conn *conn, tds_code failure, const char *format, uint8_t code) {
    char text[64];
    snprintf(text, sizeof text, format, code);
    return fail(conn, text, failure);
}

// A token whose bytes have not all arrived: wait for more, or fail when
// these are the last bytes of the answer.
outcome incomplete(tds_conn *conn, uint8_t code, bool final) {
    return final ? fail_code(conn, TDS_E_CUT_SHORT, "answer cut short inside token 0x%02X", code) : outcome::wait;
}

outcome unexpected(tds_conn *conn, uint8_t code) {
    return fail_code(conn, TDS_E_UNEXPECTED_TOKEN, "unexpected token 0x%02X", code);
}

// COLMETADATA (MS-TDS 2.2.7.4) at tok; *next receives the end of the token.
// Each column gets its decoder here, once for all its rows.
outcome read_colmetadata(token_walk *w, tds_conn *conn, const uint8_t *tok, const uint8_t *end,
                         bool final, const uint8_t **next) {
    const uint8_t *p = tok + 1;
    if (end - p < 2) return incomplete(conn, *tok, final);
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
        int info = read_type_info(p, end, col, &w->codepage[j]);
        if (info == UNSUPPORTED) return fail(conn, "unsupported column type");
        if (info == CUT_SHORT) return final ? fail(conn, "bad colmeta") : outcome::wait;
        p += info;
        // Column name: B_VARCHAR, length in characters.
        if (end - p < 1) return final ? fail(conn, "bad colmeta") : outcome::wait;
        size_t bytes = 2 * static_cast<size_t>(*p++);
        if (static_cast<size_t>(end - p) < bytes) return final ? fail(conn, "bad colmeta") : outcome::wait;
        ucs2_to_utf8(p, bytes, col->name, sizeof col->name);
        p += bytes;
        value_decoder d = choose_decoder(col);
        w->decode[j] = d != nullptr ? d : decode_generic;
    }
    *next = p;
    return outcome::done;
}

// Whether the length prefix of a value at p can belong to col (MS-TDS
// 2.2.5.5.1): a prefix that cannot means the bytes are out of step with the
// metadata, and reading on would turn the rest of the row into wrong values.
// True while the prefix has not arrived.
inline __attribute__((always_inline)) bool value_length_ok(const tds_column *col, const uint8_t *p,
                                                       const uint8_t *end) {
    if (p >= end) return true;
    unsigned n = p[0];
    auto size = static_cast<unsigned>(col->size);
    switch (col->type) {
        case tds::TYPE_INTN:
            return n == 0 || ((n == 1 || n == 2 || n == 4 || n == 8) && n <= size);
        case tds::TYPE_BITN: return n <= 1;
        case tds::TYPE_FLTN: case tds::TYPE_MONEYN: case tds::TYPE_DATETIMN:
            return n == 0 || ((n == 4 || n == 8) && n <= size);
        case tds::TYPE_GUID: return n == 0 || n == 16;
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN: return n == 0 || (n >= 2 && n <= size);
        case tds::TYPE_DATEN: return n == 0 || n == 3;
        case tds::TYPE_TIMEN: case tds::TYPE_DATETIME2N: case tds::TYPE_DATETIMEOFFSETN:
            return n == 0 || n == size;
        case tds::TYPE_BIGVARCHR: case tds::TYPE_BIGCHAR: case tds::TYPE_NVARCHAR:
        case tds::TYPE_NCHAR: case tds::TYPE_BIGVARBIN: case tds::TYPE_BIGBINARY: {
            if (col->size == tds::MAX_KIND || end - p < 2) return true;
            unsigned bytes = get_u16le(p);
            if (bytes == 0xFFFF) return true;  // NULL
            bool unicode = col->type == tds::TYPE_NVARCHAR || col->type == tds::TYPE_NCHAR;
            return bytes <= size && (!unicode || bytes % 2 == 0);
        }
        case tds::TYPE_SSVARIANT: {
            if (end - p < 4) return true;
            return get_u32le(p) <= size;
        }
        default: return true;  // fixed-length types carry no prefix
    }
}

constexpr int MALFORMED = VALUE_MALFORMED;

}  // namespace

int decode_generic(const tds_column *col, const value_ctx *ctx, const uint8_t *p, const uint8_t *end, char *cell,
                   int32_t *is_null) {
    if (!value_length_ok(col, p, end)) return MALFORMED;
    return read_value_ex(p, end, col, ctx, cell, TDS_CELL_CAP, is_null);
}

namespace {

// Value j of a row at p into its cell: the bytes it takes (0 for a NULL of
// the NBCROW bitmap), -1 while it has not all arrived, MALFORMED when its
// length prefix cannot belong to the column.
inline __attribute__((always_inline)) int row_value(const token_walk *w, const tds_column *col,
                                                    const uint8_t *bitmap, int j, const uint8_t *p,
                                                    const uint8_t *end, char *cell, int32_t *is_null) {
    if (bitmap != nullptr && (bitmap[j / 8] >> (j % 8) & 1)) {
        cell[0] = '\0';
        *is_null = 1;
        return 0;
    }
    value_ctx ctx{w->codepage[j], w->exact != 0};
    return w->decode[j](col, &ctx, p, end, cell, is_null);
}

// The rest of the open row, from column row_next at p. A PLP value is read
// as its bytes arrive (its cell keeps what it can show, the rest is
// stepped over), so the bytes up to next are consumed even while the row is
// not complete (partial); a value that is not PLP waits until it is whole.
outcome resume_row(token_walk *w, tds_conn *conn, const uint8_t *p, const uint8_t *end, bool final,
                   const uint8_t **next) {
    const tds_meta *meta = w->meta;
    bool nbc = w->row_code == tds::TOKEN_NBCROW;
    const uint8_t *bitmap = nbc ? w->row_bitmap : nullptr;
    tds_row *row = w->row_keep ? &w->rows[w->stored] : w->scratch;
    const char *bad = nbc ? "nbcrow parse failed" : "row parse failed";
    for (int j = w->row_next; j < meta->ncols; j++) {
        char *cell = row != nullptr ? row->cells[j] : w->cell;
        int32_t *is_null = row != nullptr ? &row->is_null[j] : &w->cell_null;
        if (!w->plp_open) {
            int used = row_value(w, &meta->cols[j], bitmap, j, p, end, cell, is_null);
            if (used >= 0) {
                p += used;
                continue;
            }
            if (used == MALFORMED || final) return fail(conn, bad);
            if (!plp_column(&meta->cols[j])) {
                w->row_next = j;
                *next = p;
                return outcome::partial;
            }
            value_ctx ctx{w->codepage[j], w->exact != 0};
            plp_begin(&w->plp, &meta->cols[j], &ctx, TDS_CELL_CAP);
            w->plp_open = 1;
        }
        p += plp_feed(&w->plp, p, end);
        if (w->plp.stage != plp_stream::DONE) {
            if (final) return fail(conn, bad);
            w->row_next = j;
            *next = p;
            return outcome::partial;
        }
        plp_end(&w->plp, cell, TDS_CELL_CAP, is_null);
        w->plp_open = 0;
    }
    if (w->row_keep) w->stored++;
    else if (w->on_row != nullptr && row != nullptr) w->on_row(w->row_ctx, meta, row);
    w->decoded++;
    w->row_open = 0;
    *next = p;
    return outcome::done;
}

// ROW or NBCROW (MS-TDS 2.2.7.19, 2.2.7.15) at tok. A row is read whole
// and waits at its start (nothing consumed) while it has not all arrived,
// unless what has not arrived is a PLP value: then the row is opened and
// read on as its bytes come (resume_row), so that a value of any length is
// streamed into its cell and never held whole.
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
    bool into_array = !w->discard && w->rows != nullptr && w->stored < w->capacity;
    tds_row *row = into_array ? &w->rows[w->stored] : w->scratch;
    const char *bad = nbc ? "nbcrow parse failed" : "row parse failed";
    const int ncols = meta->ncols;  // the decoders cannot change it: read once
    for (int j = 0; j < ncols; j++) {
        // A row that is not kept is still decoded whole, value by value, so
        // that a malformed one fails the answer; one cell takes each value.
        char *cell = row != nullptr ? row->cells[j] : w->cell;
        int32_t *is_null = row != nullptr ? &row->is_null[j] : &w->cell_null;
        int used = row_value(w, &meta->cols[j], bitmap, j, p, end, cell, is_null);
        if (used >= 0) {
            p += used;
            continue;
        }
        // Every type the metadata accepted is decodable, so a value that
        // does not decode before the final bytes is only incomplete.
        if (used == MALFORMED || final) return fail(conn, bad);
        if (!plp_column(&meta->cols[j])) return outcome::wait;
        w->row_open = 1;
        w->row_keep = into_array;
        w->row_code = *tok;
        if (bitmap != nullptr) memcpy(w->row_bitmap, bitmap, (static_cast<size_t>(meta->ncols) + 7) / 8);
        w->row_next = j;
        w->plp_open = 0;
        return resume_row(w, conn, p, end, final, next);
    }
    if (into_array) w->stored++;
    else if (w->on_row != nullptr && row != nullptr && !w->discard) w->on_row(w->row_ctx, meta, row);
    w->decoded++;
    *next = p;
    return outcome::done;
}

// RETURNVALUE (MS-TDS 2.2.7.18): ordinal, name, status, user type, flags,
// TYPE_INFO, then the value, which is decoded to find where it ends.
outcome read_returnvalue(token_walk *w, tds_conn *conn, const uint8_t *tok, const uint8_t *end,
                         bool final, const uint8_t **next) {
    const uint8_t *p = tok + 1;
    if (end - p < 3) return incomplete(conn, *tok, final);
    size_t name = 2 * static_cast<size_t>(p[2]);
    p += 3;
    if (static_cast<size_t>(end - p) < name + 8) return incomplete(conn, *tok, final);
    p += name + 7;  // the name, status (1), user type (4), flags (2)
    tds_column col{};
    col.type = *p++;
    value_ctx ctx{0, w->exact != 0};
    int info = read_type_info(p, end, &col, &ctx.codepage);
    if (info == UNSUPPORTED) return fail(conn, "unsupported column type");
    if (info == CUT_SHORT) return incomplete(conn, *tok, final);
    p += info;
    if (!value_length_ok(&col, p, end)) return unexpected(conn, *tok);
    int32_t is_null = 0;
    int used = read_value_ex(p, end, &col, &ctx, w->cell, TDS_CELL_CAP, &is_null);
    if (used < 0) return incomplete(conn, *tok, final);
    *next = p + used;
    return outcome::done;
}

// FEATUREEXTACK (MS-TDS 2.2.7.11): features of an id and a 4-byte length,
// until the id 0xFF.
outcome read_featureextack(token_walk *w, tds_conn *conn, const uint8_t *tok, const uint8_t *end, bool final,
                           const uint8_t **next) {
    const uint8_t *p = tok + 1;
    for (;;) {
        if (p >= end) return incomplete(conn, *tok, final);
        if (*p == 0xFF) break;
        if (end - p < 5) return incomplete(conn, *tok, final);
        uint64_t len = get_u32le(p + 1);
        if (len > tds::MAX_TOKEN_BYTES) return fail(conn, "answer too large", TDS_E_TOO_LARGE);
        if (static_cast<uint64_t>(end - p - 5) < len) return incomplete(conn, *tok, final);
        if (*p == 0x02) w->fedauth_acked = 1;  // FEDAUTH
        p += 5 + len;
    }
    *next = p + 1;
    return outcome::done;
}

// A UCS-2 decimal number of units characters, or -1.
long ucs2_number(const uint8_t *p, size_t units) {
    long v = 0;
    if (units == 0 || units > 9) return -1;
    for (size_t i = 0; i < units; i++) {
        unsigned c = get_u16le(p + 2 * i);
        if (c < '0' || c > '9') return -1;
        v = v * 10 + static_cast<long>(c - '0');
    }
    return v;
}

// ENVCHANGE (MS-TDS 2.2.7.9): the packet size (type 4, new value as text)
// and routing (type 20) are kept; the other types are stepped over.
outcome read_envchange(token_walk *w, tds_conn *conn, const uint8_t *b, size_t n) {
    if (n < 1) return fail(conn, "bad envchange");
    if (b[0] == 4) {
        if (n < 2 || 2 + 2 * static_cast<size_t>(b[1]) > n) return fail(conn, "bad envchange");
        long size = ucs2_number(b + 2, b[1]);
        if (size < static_cast<long>(tds::MIN_PACKET_SIZE) || size > static_cast<long>(tds::MAX_PACKET_SIZE))
            return fail(conn, "server set a packet size outside 512 to 32767");
        w->packet_size = static_cast<uint32_t>(size);
    } else if (b[0] == 20) {
        // RoutingDataValueLength, protocol 0 (TCP), port, server as US_VARCHAR.
        if (n < 3) return fail(conn, "bad routing from the server", TDS_E_BAD_ROUTING);
        size_t data = get_u16le(b + 1);
        if (data < 5 || 3 + data > n || b[3] != 0) return fail(conn, "bad routing from the server", TDS_E_BAD_ROUTING);
        unsigned port = get_u16le(b + 4);
        size_t units = get_u16le(b + 6);
        if (port == 0 || units == 0 || 5 + 2 * units > data) return fail(conn, "bad routing from the server", TDS_E_BAD_ROUTING);
        // A host name or address literal: at most 255 printable ASCII
        // characters. Anything else is refused whole, never cut into a
        // name that could be another host's.
        if (units >= sizeof w->route_host) return fail(conn, "bad routing from the server", TDS_E_BAD_ROUTING);
        for (size_t i = 0; i < units; i++) {
            unsigned u = get_u16le(b + 8 + 2 * i);
            if (u <= 0x20 || u >= 0x7F) return fail(conn, "bad routing from the server", TDS_E_BAD_ROUTING);
        }
        ucs2_to_utf8(b + 8, 2 * units, w->route_host, sizeof w->route_host);
        w->route_port = static_cast<uint16_t>(port);
    }
    return outcome::done;
}

// Bytes after the code that a token of the given code takes when its length
// is fixed (MS-TDS 2.2.4.2.1.2 for the class rule), and the width of its
// length field when it has one (2 or 4), for the tokens that are only
// stepped over. False when the length cannot be known without reading the
// token: the variable-count class (MS-TDS 2.2.4.2.1.3) and the tokens sized
// by metadata the walker does not keep.
struct token_length {
    size_t fixed;   // bytes after the code, when width is 0
    size_t width;   // 2 or 4: a length field of that many bytes follows the code
};
bool length_rule(uint8_t code, token_length *len) {
    switch (code) {
        case tds::TOKEN_DONE: case tds::TOKEN_DONEPROC: case tds::TOKEN_DONEINPROC:
            *len = {12, 0};  // status, current command, 8-byte row count since TDS 7.2
            return true;
        case 0xE4: case 0xEE:  // SESSIONSTATE, FEDAUTHINFO
            *len = {0, 4};
            return true;
        case 0x88: case 0xD3: case 0xA3:  // ALTMETADATA, ALTROW, DATACLASSIFICATION
            return false;
        default: break;
    }
    switch (code & 0x30) {
        case 0x30: *len = {static_cast<size_t>(1) << ((code >> 2) & 3), 0}; return true;
        case 0x10: *len = {0, 0}; return true;
        case 0x20: *len = {0, 2}; return true;  // TABNAME, COLINFO, ORDER, SSPI, ...
        default: return false;
    }
}

}  // namespace

void token_walk_init(token_walk *w, tds_meta *meta, tds_row *rows, int capacity, tds_row *scratch) {
    memset(w, 0, sizeof *w);
    w->meta = meta;
    w->rows = rows;
    w->capacity = capacity > 0 ? capacity : 0;
    w->scratch = scratch;
}

void token_walk_init_login(token_walk *w) {
    memset(w, 0, sizeof *w);
    w->login = 1;
}

int64_t walk_tokens(token_walk *w, tds_conn *conn, const uint8_t *start, const uint8_t *end,
                    int final) {
    const uint8_t *p = start;
    if (!w->started) {
        // The metadata is cleared when the first bytes of the answer are
        // walked, so a request that fails before leaves the caller's alone.
        if (w->meta != nullptr) w->meta->ncols = 0;
        w->started = 1;
    }
    if (w->row_open) {  // a row streaming a PLP value, opened by an earlier call
        const uint8_t *next = nullptr;
        outcome o = resume_row(w, conn, p, end, final, &next);
        if (o == outcome::failed) return -1;
        p = next;
        if (o == outcome::partial) return p - start;
    }
    for (;;) {
        if (w->skip_left > 0) {  // the rest of a long token, as it arrives
            uint64_t take = static_cast<uint64_t>(end - p) < w->skip_left
                                ? static_cast<uint64_t>(end - p) : w->skip_left;
            p += take;
            w->skip_left -= take;
            if (w->skip_left > 0) {
                if (incomplete(conn, w->skip_code, final) == outcome::failed) return -1;
                break;
            }
        }
        if (p >= end) break;
        const uint8_t *next = nullptr;
        outcome o = outcome::done;
        uint8_t code = *p;
        size_t left = static_cast<size_t>(end - p);
        switch (code) {
            case tds::TOKEN_COLMETADATA:
                o = w->meta != nullptr ? read_colmetadata(w, conn, p, end, final, &next)
                                       : unexpected(conn, code);
                break;
            case tds::TOKEN_ROW: case tds::TOKEN_NBCROW:
                o = w->meta != nullptr ? read_row(w, conn, p, end, final, &next) : unexpected(conn, code);
                break;
            case tds::TOKEN_RETURNVALUE:
                o = w->meta != nullptr ? read_returnvalue(w, conn, p, end, final, &next)
                                       : unexpected(conn, code);
                break;
            case tds::TOKEN_FEATUREEXTACK:
                o = read_featureextack(w, conn, p, end, final, &next);
                break;
            case tds::TOKEN_SSPI:
                // MS-TDS 2.2.7.22: 2-byte length, then the token; kept whole
                // for a Windows login, stepped over otherwise.
                if (w->sspi == nullptr && left >= 3) {
                    w->skip_left = get_u16le(p + 1);
                    w->skip_code = code;
                    next = p + 3;
                    break;
                }
                if (left < 3 || left - 3 < get_u16le(p + 1)) {
                    o = incomplete(conn, code, final);
                    break;
                }
                w->sspi_len = get_u16le(p + 1);
                if (w->sspi_len > w->sspi_cap) {
                    o = fail(conn, "security token too long", TDS_E_MALFORMED);
                    break;
                }
                memcpy(w->sspi, p + 3, w->sspi_len);
                w->sspi_seen = 1;
                next = p + 3 + w->sspi_len;
                break;
            case tds::TOKEN_ERROR: case tds::TOKEN_INFO: case tds::TOKEN_ENVCHANGE:
            case tds::TOKEN_LOGINACK: {
                if (left < 3) {
                    o = incomplete(conn, code, final);
                    break;
                }
                size_t body_len = get_u16le(p + 1);
                if (left - 3 < body_len) {
                    o = incomplete(conn, code, final);
                    break;
                }
                const uint8_t *body = p + 3;
                next = body + body_len;
                if (code == tds::TOKEN_ENVCHANGE) {
                    o = read_envchange(w, conn, body, body_len);
                } else if (code == tds::TOKEN_LOGINACK) {
                    // Interface (1), then the TDS version most significant byte first.
                    if (body_len < 5) {
                        o = fail(conn, "bad loginack");
                        break;
                    }
                    w->acknowledged = 1;
                    w->tds_version = static_cast<uint32_t>(get_u16be(body + 1)) << 16 | get_u16be(body + 3);
                } else {
                    read_message(w, conn, code == tds::TOKEN_ERROR, body, body_len);
                }
                break;
            }
            default: {
                token_length len{};
                if (!length_rule(code, &len)) {
                    o = unexpected(conn, code);
                    break;
                }
                if (len.width == 0) {
                    if (left < 1 + len.fixed) {
                        o = incomplete(conn, code, final);
                        break;
                    }
                    if (len.fixed == 12) {  // the DONE family
                        uint16_t status = static_cast<uint16_t>(get_u16le(p + 1));
                        w->done_status = static_cast<uint16_t>(w->done_status | status);
                        if (status & tds::DONE_ATTN) w->attention = 1;
                    }
                    next = p + 1 + len.fixed;
                    break;
                }
                if (left < 1 + len.width) {
                    o = incomplete(conn, code, final);
                    break;
                }
                w->skip_left = len.width == 2 ? get_u16le(p + 1) : get_u32le(p + 1);
                w->skip_code = code;
                next = p + 1 + len.width;
                break;
            }
        }
        if (o == outcome::failed) return -1;
        if (o == outcome::wait) break;
        if (tds_trace_on())
            tds_trace("token 0x%02X %s, %lld bytes%s", code, tds_token_name(code), static_cast<long long>(next - p),
                      o == outcome::partial ? " so far" : "");
        p = next;
        if (o == outcome::partial) break;
    }
    return p - start;
}

namespace {

// The first failure of a finished walk as its text, or null: a server error
// of class above 10 (its chain), then what the login must carry, then the
// DONE status bits.
const char *walk_failure(const token_walk *w) {
    if (w->failed) return w->chain;
    if (w->login && !w->acknowledged) return "login failed (no LOGINACK)";
    if (w->login && w->tds_version < tds::MIN_TDS_VERSION)
        return "server speaks TDS 7.1 or older: SQL Server 2005 or later is needed";
    if (w->done_status & (tds::DONE_ERROR | tds::DONE_SRVERROR)) return "server reported an error";
    if (!w->login && w->attention) return "statement cancelled by the server";
    return nullptr;
}

// The code of walk_failure's text when it is not a server error.
tds_code walk_failure_code(const token_walk *w) {
    if (w->login && !w->acknowledged) return TDS_E_NO_LOGINACK;
    if (w->login && w->tds_version < tds::MIN_TDS_VERSION) return TDS_E_OLD_SERVER;
    if (w->done_status & (tds::DONE_ERROR | tds::DONE_SRVERROR)) return TDS_E_DONE_ERROR;
    return TDS_E_SERVER_CANCELLED;
}

}  // namespace

int token_walk_finish(token_walk *w, tds_conn *conn) {
    const char *failure = walk_failure(w);
    if (failure == nullptr) return w->stored;
    if (w->failed)
        set_server_err(conn, w->login ? TDS_E_LOGIN_REFUSED : TDS_E_SERVER_ERROR, failure, w->first_number,
                       w->first_class);
    else
        set_err(conn, walk_failure_code(w), failure);
    return -1;
}

int token_walk_finish_login(token_walk *w, tds_conn *conn) { return token_walk_finish(w, conn) < 0 ? -1 : 0; }
