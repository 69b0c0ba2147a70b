// Running one SQL batch (MS-TDS 2.2.6.7): build the request, send it, then
// read the answer packet by packet and hand what has arrived to the token
// walk, so that server messages reach on_msg while the statement still runs.
#include <cstdlib>
#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

constexpr size_t ALL_HEADERS_LEN = 22;

// MS-TDS 2.2.5.3: ALL_HEADERS with one transaction descriptor header
// (auto-commit: descriptor 0, one outstanding request). Little-endian.
void put_all_headers(uint8_t *p) {
    static constexpr uint8_t bytes[ALL_HEADERS_LEN] = {
        22, 0, 0, 0,              // TotalLength
        18, 0, 0, 0,              // HeaderLength
        2, 0,                     // HeaderType: transaction descriptor
        0, 0, 0, 0, 0, 0, 0, 0,   // TransactionDescriptor
        1, 0, 0, 0};              // OutstandingRequestCount
    memcpy(p, bytes, sizeof bytes);
}

// Reads the rest of an answer that is no longer walked, so that the
// connection stays in step with the server, keeping nothing of it. Keeps
// the text already in err.
void drain(tds_conn *conn, int eom, const tds_deadline *dl) {
    char kept[TDS_ERR_CAP];
    memcpy(kept, conn->err, sizeof kept);
    while (!eom) {
        conn->len = 0;
        if (tds_recv_packet(conn, &eom, dl) < 0) break;
    }
    conn->len = 0;
    memcpy(conn->err, kept, sizeof kept);
}

}  // namespace

int recv_walk(tds_conn *conn, token_walk *w, const tds_deadline *dl, int drain_on_failure) {
    int eom = 0;
    conn->len = 0;
    while (!eom) {
        if (tds_recv_packet(conn, &eom, dl) < 0) return -1;
        int64_t used = walk_tokens(w, conn, conn->buf, conn->buf + conn->len, eom);
        if (used < 0) {
            if (drain_on_failure) drain(conn, eom, dl);
            return -2;
        }
        // Keep only the unconsumed tail: memory follows the longest token,
        // not the whole answer.
        auto tail = conn->len - static_cast<uint64_t>(used);
        if (tail > 0 && used > 0) memmove(conn->buf, conn->buf + used, tail);
        conn->len = tail;
        if (tail > tds::MAX_TOKEN_BYTES) {
            set_err(conn, "answer too large");
            if (drain_on_failure) drain(conn, eom, dl);
            return -2;
        }
    }
    return 0;
}

int tds_exec_ex(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity,
                int timeout_ms, int64_t *decoded, int *malformed) {
    if (decoded != nullptr) *decoded = 0;
    if (malformed != nullptr) *malformed = 0;
    if (conn == nullptr) return -1;
    conn->err[0] = '\0';
    if (conn->sock <= 0) {
        set_err(conn, "not connected");
        return -1;
    }
    if (sql == nullptr) sql = "";

    // The request is allocated before anything is sent, so an allocation
    // failure leaves the connection in step. Rows the caller does not keep
    // are decoded into the walk's own cell and the metadata it does not
    // want into the frame: the call allocates nothing else.
    size_t n = strlen(sql);
    // Each UTF-8 byte becomes at most one UCS-2 unit (two bytes).
    uint8_t *request = n <= (SIZE_MAX - ALL_HEADERS_LEN) / 2
                           ? static_cast<uint8_t *>(malloc(ALL_HEADERS_LEN + 2 * n))
                           : nullptr;
    if (request == nullptr) {
        set_err(conn, "out of memory");
        return -1;
    }
    put_all_headers(request);
    uint64_t text_len = utf8_to_ucs2(sql, request + ALL_HEADERS_LEN, 2 * n);
    int sent = tds_send(conn, tds::PKT_SQL_BATCH, request, ALL_HEADERS_LEN + text_len);
    free(request);
    if (sent < 0) return -1;

    tds_deadline dl{timeout_ms > 0 ? tds_clock_ms() + timeout_ms : 0, "query timed out"};
    tds_meta own_meta;
    token_walk walk;
    // The caller's metadata is touched only once the answer arrives: a
    // failure to send leaves it as it was.
    token_walk_init(&walk, meta != nullptr ? meta : &own_meta, rows, capacity, nullptr);
    int result = recv_walk(conn, &walk, &dl, 1);
    if (result == -2 && malformed != nullptr) *malformed = 1;
    if (result < 0) return -1;
    if (decoded != nullptr) *decoded = walk.decoded;
    return token_walk_finish(&walk, conn);
}

TDS_API int tds_exec(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity) {
    return tds_exec_ex(conn, sql, meta, rows, capacity, 0, nullptr);
}
