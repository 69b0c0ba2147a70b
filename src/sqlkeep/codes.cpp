// The JSON layer's table of failure codes and the lookups over both tables.
#include "sqlkeep/codes.h"

namespace {

struct code_row {
    const char *name;
    const char *kind;
};

constexpr code_row SK_CODES[] = {
#define SK_CODE_ROW(code, name, kind) {name, kind},
    SK_CODE_TABLE(SK_CODE_ROW)
#undef SK_CODE_ROW
};
static_assert(sizeof SK_CODES / sizeof SK_CODES[0] == SK_CODE_END - SK_CODE_FIRST);
static_assert(TDS_CODE_COUNT < SK_CODE_FIRST);

}  // namespace

const char *code_name(int32_t code) {
    if (code >= SK_CODE_FIRST && code < SK_CODE_END) return SK_CODES[code - SK_CODE_FIRST].name;
    return tds_code_name(code);
}

const char *code_kind(int32_t code) {
    if (code >= SK_CODE_FIRST && code < SK_CODE_END) return SK_CODES[code - SK_CODE_FIRST].kind;
    return tds_code_kind(code);
}

bool code_has_server_number(int32_t code) {
    return code == TDS_E_LOGIN_REFUSED || code == TDS_E_SERVER_ERROR || code == SK_E_CHECKDB_ERRORS;
}
