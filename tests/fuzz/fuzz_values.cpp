// read_value_ex over any bytes: type code, scale and a size byte (bit 0: a
// (MAX) column; bit 1: exact forms; bits 2-3: the code page of single-byte
// strings, none, 1252, 932 or UTF-8) from the first three bytes, the value
// from the rest. Must never read outside the input and must always leave a
// terminated cell. Where the column has a decoder of its own (the row
// walk's), it must give what the generic path gives: result, text and NULL
// flag.
#include <cstring>

#include "tds_client/tds_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    tds_column col{};
    col.type = data[0];
    col.scale = data[1];
    col.size = (data[2] & 1) ? tds::MAX_KIND : data[2];
    static constexpr uint16_t codepages[] = {0, 1252, 932, 65001};
    value_ctx ctx{codepages[(data[2] >> 2) & 3], (data[2] & 2) != 0};
    static char cell[TDS_CELL_CAP];
    int32_t is_null = 0;
    int used = read_value_ex(data + 3, data + size, &col, &ctx, cell, sizeof cell, &is_null);
    if (used > static_cast<int>(size - 3)) __builtin_trap();
    if (strnlen(cell, sizeof cell) >= sizeof cell) __builtin_trap();
    if (used < 0 && (cell[0] != '\0' || is_null != 0)) __builtin_trap();
    if (value_decoder d = choose_decoder(&col)) {
        static char mine[TDS_CELL_CAP], theirs[TDS_CELL_CAP];
        mine[0] = theirs[0] = 'Q';
        mine[1] = theirs[1] = '\0';
        int32_t mine_null = 7, theirs_null = 7;
        int a = d(&col, &ctx, data + 3, data + size, mine, &mine_null);
        int b = decode_generic(&col, &ctx, data + 3, data + size, theirs, &theirs_null);
        if (a != b || mine_null != theirs_null || strcmp(mine, theirs) != 0) __builtin_trap();
    }
    return 0;
}
