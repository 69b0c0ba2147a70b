// TDS packet framing (MS-TDS 2.2.3) over the byte stream of tds_stream.h:
// no socket call here. Reads happen only in answer to a request; the stream
// waits in short slices and looks at the cancel flag between them.
#include <cstdlib>
#include <cstring>

#include "tds_client/tds_internal.h"

void *(*tds_realloc_hook)(void *ptr, size_t size) = nullptr;

int io_read_full_until(tds_conn *conn, uint8_t *dst, uint64_t count, const tds_deadline *dl) {
    return stream_read_full(conn, dst, count, dl);
}

int io_read_full(tds_conn *conn, uint8_t *dst, uint64_t count) {
    return io_read_full_until(conn, dst, count, nullptr);
}

int io_write_full(tds_conn *conn, const uint8_t *src, uint64_t count) {
    iovec iov{const_cast<uint8_t *>(src), count};
    return stream_write_full(conn, &iov, count > 0 ? 1 : 0, nullptr);
}

namespace {

// The heap block of a receive buffer begins with the connection's private
// state; buf points just behind it.
uint8_t *block_of(const tds_conn *conn) {
    return conn->buf != nullptr ? conn->buf - sizeof(tds_conn_ext) : nullptr;
}

}  // namespace

tds_conn_ext *conn_ext(tds_conn *conn) {
    return conn->buf != nullptr ? reinterpret_cast<tds_conn_ext *>(block_of(conn)) : nullptr;
}

int buf_reserve(tds_conn *conn, uint64_t needed) {
    if (conn->cap >= needed) return 0;
    uint64_t cap = conn->cap != 0 ? conn->cap : 65536;
    while (cap < needed) {
        if (cap > UINT64_MAX / 4) {
            set_err(conn, "out of memory");
            return -1;
        }
        cap *= 2;
    }
    uint8_t *old = block_of(conn);
    size_t bytes = sizeof(tds_conn_ext) + cap;
    void *p = tds_realloc_hook != nullptr ? tds_realloc_hook(old, bytes) : realloc(old, bytes);
    if (p == nullptr) {
        set_err(conn, "out of memory");  // the old block stays valid
        return -1;
    }
    if (old == nullptr) memset(p, 0, sizeof(tds_conn_ext));
    conn->buf = static_cast<uint8_t *>(p) + sizeof(tds_conn_ext);
    conn->cap = cap;
    return 0;
}

void buf_release(tds_conn *conn) {
    free(block_of(conn));
    conn->buf = nullptr;
    conn->cap = conn->len = 0;
}

size_t packet_size_of(tds_conn *conn) {
    const tds_conn_ext *x = conn_ext(conn);
    return x != nullptr && x->packet_size != 0 ? x->packet_size : tds::PACKET_SIZE;
}

int tds_send_until(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count,
                   const tds_deadline *dl) {
    uint64_t sent = 0;
    // The size the server set for the connection (ENVCHANGE type 4), else 4096.
    const uint64_t max_payload = packet_size_of(conn) - tds::HEADER_LEN;
    do {
        uint64_t chunk = count - sent < max_payload ? count - sent : max_payload;
        bool last = sent + chunk == count;
        auto length = static_cast<uint16_t>(chunk + tds::HEADER_LEN);
        // MS-TDS 2.2.3.1: type, status, length big-endian, SPID, packet id, window.
        uint8_t header[tds::HEADER_LEN] = {type,
                                           static_cast<uint8_t>(last ? tds::STATUS_EOM : 0),
                                           static_cast<uint8_t>(length >> 8),
                                           static_cast<uint8_t>(length & 0xFF),
                                           0, 0, 0, 0};
        iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t *>(data + sent), chunk}};
        if (stream_write_full(conn, iov, chunk > 0 ? 2 : 1, dl) < 0) return -1;
        sent += chunk;
    } while (sent < count);
    return 0;
}

int tds_send(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count) {
    return tds_send_until(conn, type, data, count, nullptr);
}

int tds_recv_packet(tds_conn *conn, int *eom, const tds_deadline *dl) {
    uint8_t header[tds::HEADER_LEN];
    if (io_read_full_until(conn, header, sizeof header, dl) < 0) return -1;
    // MS-TDS 2.2.3.1.3: the length counts the header, big-endian.
    unsigned length = static_cast<unsigned>(header[2]) << 8 | header[3];
    if (length < tds::HEADER_LEN) {
        set_err(conn, "bad packet length");
        return -1;
    }
    uint64_t payload = length - tds::HEADER_LEN;
    if (buf_reserve(conn, conn->len + payload) < 0) return -1;
    if (payload > 0 && io_read_full_until(conn, conn->buf + conn->len, payload, dl) < 0) return -1;
    conn->len += payload;
    *eom = (header[1] & tds::STATUS_EOM) != 0;
    return 0;
}

int tds_recv_until(tds_conn *conn, const tds_deadline *dl) {
    conn->len = 0;
    int eom = 0;
    while (!eom) {
        if (tds_recv_packet(conn, &eom, dl) < 0) return -1;
    }
    return 0;
}

int tds_recv(tds_conn *conn) { return tds_recv_until(conn, nullptr); }
