// The batch answer walk over any bytes, once whole and once fed in pieces
// as packets would bring them: the two must agree, every stored cell must
// be terminated, and a failure must leave a documented text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tds_client/tds_internal.h"

namespace {

struct outcome {
    int rc;
    std::string err;
    int stored;
};

tds_row *rows() {
    static tds_row *r = static_cast<tds_row *>(calloc(4, sizeof(tds_row)));
    return r;
}

void on_msg(void *, int32_t, const char *text) {
    if (text[0] == '\0') __builtin_trap();  // empty messages are never handed out
}

outcome run(const uint8_t *data, size_t size, size_t piece) {
    static tds_row scratch;
    static tds_meta meta;
    tds_conn conn{};
    conn.on_msg = on_msg;
    token_walk w;
    token_walk_init(&w, &meta, rows(), 4, &scratch);
    size_t pos = 0, have = 0;
    do {
        have = piece == 0 ? size : (size - have < piece ? size : have + piece);
        int64_t used = walk_tokens(&w, &conn, data + pos, data + have, have == size);
        if (used < 0) return {-1, conn.err, w.stored};
        pos += static_cast<size_t>(used);
        if (pos > have) __builtin_trap();
    } while (have < size);
    int rc = token_walk_finish(&w, &conn);
    return {rc, conn.err, w.stored};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] % 16;  // 0: whole
    outcome whole = run(data + 1, size - 1, 0);
    outcome split = run(data + 1, size - 1, piece);
    if (whole.rc != split.rc || whole.err != split.err || whole.stored != split.stored) __builtin_trap();
    for (int r = 0; r < whole.stored; r++)
        for (int j = 0; j < TDS_MAX_COLS; j++)
            if (strnlen(rows()[r].cells[j], TDS_CELL_CAP) >= TDS_CELL_CAP) __builtin_trap();
    if (whole.rc < 0 && whole.err.empty()) __builtin_trap();
    return 0;
}
