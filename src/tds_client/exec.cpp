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
    tds_failure why = tds_last_failure(conn);
    while (!eom) {
        conn->len = 0;
        if (tds_recv_packet(conn, &eom, dl) < 0) break;
    }
    conn->len = 0;
    restore_failure(conn, kept, why);
}

}  // namespace

namespace {

constexpr const char *NOT_ACKNOWLEDGED = "cancelled; the server did not acknowledge";
constexpr const char *SLICE = "attention slice";

int32_t flag_value(const int32_t *flag) {
    // Acquire: pairs with the release store of the thread that raises it.
    return flag != nullptr ? __atomic_load_n(flag, __ATOMIC_ACQUIRE) : 0;
}

// Why an ATTENTION was sent, and what the call fails with once the server
// has acknowledged it (acked) or has not (unacked).
struct attention_reason {
    tds_code acked_code;
    const char *acked;
    tds_code unacked_code;
    const char *unacked;
};

constexpr attention_reason BY_CANCEL{TDS_E_CANCELLED, "cancelled", TDS_E_CANCEL_UNACKNOWLEDGED, NOT_ACKNOWLEDGED};
// A time-out reads the same whether or not the server acknowledged: only
// the connection differs (in step, or closed).
constexpr attention_reason BY_TIMEOUT{TDS_E_QUERY_TIMEOUT, "query timed out", TDS_E_QUERY_TIMEOUT,
                                      "query timed out"};

// After an ATTENTION without acknowledgement: the stream is not known to be
// in step, so nothing more is read from it.
int give_up(tds_conn *conn, int32_t *flag, const attention_reason *why) {
    if (tds_trace_on()) tds_trace("attention not acknowledged: closing");
    conn->cancel = flag;
    tcp_close(conn);
    conn->len = 0;
    set_err(conn, why->unacked_code, why->unacked);
    return -1;
}

}  // namespace

int recv_walk(tds_conn *conn, token_walk *w, const tds_deadline *dl, int drain_on_failure,
              int cancel_timeout_ms) {
    tds_packet_progress progress{};
    int eom = 0;
    conn->len = 0;
    int32_t *flag = conn->cancel;
    bool attention = false;  // sent: the answer is read on, discarded, up to the acknowledgement
    const attention_reason *why = &BY_CANCEL;
    int64_t attention_until = 0;
    for (;;) {
        tds_deadline slice{0, SLICE, TDS_E_QUERY_TIMEOUT};
        const tds_deadline *wait = dl;
        if (attention) {
            // Waits in slices, so that a free of the session (flag 2) and the
            // time-out end the wait at once.
            int64_t now = tds_clock_ms();
            if (now >= attention_until || flag_value(flag) == tds::CANCEL_NO_WAIT) return give_up(conn, flag, why);
            slice.at_ms = now + tds::POLL_SLICE_MS < attention_until ? now + tds::POLL_SLICE_MS : attention_until;
            wait = &slice;
        }
        if (tds_recv_packet_r(conn, &progress, &eom, wait) < 0) {
            const int32_t failed = tds_last_failure(conn).code;
            // While waiting for the acknowledgement only the slice's end
            // (the slice is the only deadline then) lets the wait go on.
            if (attention && failed == slice.code) continue;
            if (attention) return give_up(conn, flag, why);
            if (cancel_timeout_ms < 0) return -1;
            // A raised cancel flag or a passed deadline (a query time-out,
            // not the login's) ends the statement alike.
            const bool cancelled = failed == TDS_E_CANCELLED && flag_value(flag) != 0;
            const bool timed_out = failed == TDS_E_QUERY_TIMEOUT && dl != nullptr && dl->code == TDS_E_QUERY_TIMEOUT;
            if (!cancelled && !timed_out) return -1;
            if (flag_value(flag) == tds::CANCEL_NO_WAIT) return -1;
            why = cancelled ? &BY_CANCEL : &BY_TIMEOUT;
            // Cancel (MS-TDS 2.2.1.7): an ATTENTION packet, header only, then
            // the rest of the answer and the server's acknowledgement, a DONE
            // with the attention bit. A raised flag stays raised: from here on
            // the reads and this write must not fail on it.
            conn->cancel = nullptr;
            attention_until = tds_clock_ms() + cancel_timeout_ms;
            if (tds_trace_on())
                tds_trace("attention sent (%s), waiting up to %d ms", cancelled ? "cancel" : "query time-out",
                          cancel_timeout_ms);
            tds_deadline write_by{attention_until, why->unacked, why->unacked_code};
            if (tds_send_until(conn, tds::PKT_ATTENTION, nullptr, 0, &write_by) < 0) return give_up(conn, flag, why);
            attention = true;
            w->discard = 1;
            w->attention = 0;
            continue;
        }
        // The packets that came with it are walked at once.
        tds_take_ahead(conn, &eom);
        int64_t used = walk_tokens(w, conn, conn->buf, conn->buf + conn->len, eom);
        if (used < 0) {
            if (attention) return give_up(conn, flag, why);
            if (drain_on_failure) drain(conn, eom, dl);
            return -2;
        }
        // Keep only the unconsumed tail: memory follows the longest token,
        // not the whole answer.
        auto tail = conn->len - static_cast<uint64_t>(used);
        if (tail > 0 && used > 0) memmove(conn->buf, conn->buf + used, tail);
        conn->len = tail;
        if (tail > tds::MAX_TOKEN_BYTES) {
            set_err(conn, TDS_E_TOO_LARGE, "answer too large");
            if (attention) return give_up(conn, flag, why);
            if (drain_on_failure) drain(conn, eom, dl);
            return -2;
        }
        if (!eom) continue;
        if (!attention) return 0;
        if (w->attention) {  // acknowledged: the connection is in step again
            if (tds_trace_on()) tds_trace("attention acknowledged");
            conn->cancel = flag;
            set_err(conn, why->acked_code, why->acked);
            return -1;
        }
        eom = 0;  // the interrupted answer has ended; the acknowledgement follows
    }
}

namespace {

// Rows handed out one by one (tds_exec_rows) instead of stored.
struct exec_rows_hook {
    tds_row *scratch;
    tds_row_cb on_row;
    void *ctx;
};

int exec_walk(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity, int timeout_ms,
              int64_t *decoded, int *malformed, int cancel_timeout_ms, const exec_rows_hook *hook);

}  // namespace

int tds_exec_ex(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity,
                int timeout_ms, int64_t *decoded, int *malformed, int cancel_timeout_ms) {
    return exec_walk(conn, sql, meta, rows, capacity, timeout_ms, decoded, malformed, cancel_timeout_ms, nullptr);
}

namespace {

int exec_walk(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity, int timeout_ms,
              int64_t *decoded, int *malformed, int cancel_timeout_ms, const exec_rows_hook *hook) {
    if (decoded != nullptr) *decoded = 0;
    if (malformed != nullptr) *malformed = 0;
    if (conn == nullptr) return -1;
    conn->err[0] = '\0';
    if (conn->sock <= 0) {
        set_err(conn, TDS_E_NOT_CONNECTED, "not connected");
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
        set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    put_all_headers(request);
    uint64_t text_len = utf8_to_ucs2(sql, request + ALL_HEADERS_LEN, 2 * n);
    if (tds_trace_on()) {
        // A credential's secret never reaches the trace.
        const char *secret = strstr(sql, "SECRET = N'");
        if (secret != nullptr)
            tds_trace("batch: %.*sSECRET = N'****'", static_cast<int>(secret - sql), sql);
        else
            tds_trace("batch: %s", sql);
    }
    int sent = tds_send(conn, tds::PKT_SQL_BATCH, request, ALL_HEADERS_LEN + text_len);
    free(request);
    if (sent < 0) return -1;

    tds_deadline dl{timeout_ms > 0 ? tds_clock_ms() + timeout_ms : 0, "query timed out", TDS_E_QUERY_TIMEOUT};
    tds_meta own_meta;
    token_walk walk;
    // The caller's metadata is touched only once the answer arrives: a
    // failure to send leaves it as it was.
    token_walk_init(&walk, meta != nullptr ? meta : &own_meta, rows, capacity, hook != nullptr ? hook->scratch : nullptr);
    if (hook != nullptr) {
        walk.on_row = hook->on_row;
        walk.row_ctx = hook->ctx;
    }
    const tds_conn_ext *ext = conn_ext(conn);
    walk.exact = ext != nullptr && ext->exact_values != 0;
    int result = recv_walk(conn, &walk, &dl, 1, cancel_timeout_ms);
    if (result == -2 && malformed != nullptr) *malformed = 1;
    if (result < 0) return -1;
    if (decoded != nullptr) *decoded = walk.decoded;
    return token_walk_finish(&walk, conn);
}

}  // namespace

int tds_exec_rows(tds_conn *conn, const char *sql, tds_meta *meta, tds_row_cb on_row, void *ctx, int timeout_ms,
                  int cancel_timeout_ms) {
    auto *scratch = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (scratch == nullptr) {
        if (conn != nullptr) set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    exec_rows_hook hook{scratch, on_row, ctx};
    int64_t decoded = 0;
    int n = exec_walk(conn, sql, meta, nullptr, 0, timeout_ms, &decoded, nullptr, cancel_timeout_ms, &hook);
    free(scratch);
    if (n < 0) return -1;
    return decoded > INT32_MAX ? INT32_MAX : static_cast<int>(decoded);
}

int tds_set_error_cb(tds_conn *conn, tds_msg_cb cb) {
    tds_conn_ext *ext = conn_ext(conn);
    if (ext == nullptr) return -1;
    ext->on_error = cb;
    return 0;
}

int tds_set_exact_values(tds_conn *conn, int on) {
    tds_conn_ext *ext = conn_ext(conn);
    if (ext == nullptr) return -1;
    ext->exact_values = on != 0 ? 1 : 0;
    return 0;
}

TDS_API int tds_exec(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity) {
    return tds_exec_ex(conn, sql, meta, rows, capacity, 0, nullptr);
}
