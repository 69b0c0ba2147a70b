// The pre-login option walk, the encryption decision it feeds and the login
// answer walk over any bytes.
#include <cstring>
#include <initializer_list>

#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int enc = prelogin_encryption(data, data + size);
    if (enc < -1 || enc > 255) __builtin_trap();
    for (int mode : {TDS_ENCRYPT_OPTIONAL, TDS_ENCRYPT_MANDATORY}) {
        const char *refusal = nullptr;
        int used = tls_after_prelogin(mode, enc, &refusal);
        if ((used < 0) != (refusal != nullptr)) __builtin_trap();
        if (used > TDS_USED_SESSION) __builtin_trap();
        // Mandatory encryption never goes on without TLS for the session.
        if (mode == TDS_ENCRYPT_MANDATORY && used >= 0 && used != TDS_USED_SESSION) __builtin_trap();
    }
    tds_conn conn{};
    int rc = walk_login_answer(&conn, data, data + size);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == -1 && conn.err[0] == '\0') __builtin_trap();
    if (strnlen(conn.err, sizeof conn.err) >= sizeof conn.err) __builtin_trap();
    return 0;
}
