// The pre-login option walk and the login answer walk over any bytes. The
// login answer runs on the same token walker as batches: walked whole and
// fed in pieces (as packets bring them), it must give the same result.
#include <cstring>
#include <string>

#include "tds_client/tds_internal.h"

namespace {

struct outcome {
    int rc;
    std::string err;
    uint32_t packet_size;
    uint16_t route_port;
};

outcome run(const uint8_t *data, size_t size, size_t piece) {
    tds_conn conn{};
    token_walk w;
    token_walk_init_login(&w);
    size_t pos = 0, have = 0;
    do {
        have = piece == 0 ? size : (size - have < piece ? size : have + piece);
        int64_t used = walk_tokens(&w, &conn, data + pos, data + have, have == size);
        if (used < 0) return {-1, conn.err, 0, 0};
        pos += static_cast<size_t>(used);
        if (pos > have) __builtin_trap();
    } while (have < size);
    int rc = token_walk_finish_login(&w, &conn);
    return {rc, conn.err, w.packet_size, w.route_port};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int enc = prelogin_encryption(data, data + size);
    if (enc < -1 || enc > 255) __builtin_trap();
    tds_conn conn{};
    int rc = walk_login_answer(&conn, data, data + size);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == -1 && conn.err[0] == '\0') __builtin_trap();
    if (strnlen(conn.err, sizeof conn.err) >= sizeof conn.err) __builtin_trap();
    if (size < 1) return 0;
    outcome whole = run(data + 1, size - 1, 0);
    outcome split = run(data + 1, size - 1, 1 + data[0] % 16);
    if (whole.rc != split.rc || whole.err != split.err || whole.packet_size != split.packet_size ||
        whole.route_port != split.route_port)
        __builtin_trap();
    if (whole.packet_size != 0 && (whole.packet_size < 512 || whole.packet_size > 32767)) __builtin_trap();
    return 0;
}
