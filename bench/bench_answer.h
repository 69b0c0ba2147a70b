// The prepared answers of the benchmarks, built with the test server's own
// encoders: n rows of (nvarchar(64), int, decimal(18,2), nvarchar(32)) and
// the one-row answer of the latency query. The in-memory walk, the
// benchmark server and every client of the comparison read these same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tds_server.h"

namespace bench {

using bytes = std::vector<uint8_t>;

// The statements the comparison's clients send; the benchmark server
// answers them with the payloads below and every other batch with a DONE.
constexpr const char *LATENCY_SQL = "SELECT 1";
inline std::string rows_sql(long n) { return "SELECT * FROM bench_rows_" + std::to_string(n); }

// decimal(18,2) value: length 9, sign (0 negative), 8-byte magnitude.
inline bytes decimal_value(int64_t cents) {
    bytes b = {9, static_cast<uint8_t>(cents < 0 ? 0 : 1)};
    uint64_t m = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(m >> (8 * i)));
    return b;
}

// Message payload of n rows, then a DONE with the count.
inline bytes rows_answer(long n) {
    using namespace tsrv;
    tsrv::column dec{"amount", {0x6A, 9, 18, 2}};
    bytes out = colmetadata({col_nvarchar("customer", 128), col_intn("id", 4), dec,
                             col_nvarchar("city", 64)});
    for (long i = 0; i < n; i++) {
        bytes r = row({v_nvarchar("customer number " + std::to_string(i)),
                       v_intn(static_cast<int32_t>(i)), decimal_value(i * 37 - 5000),
                       v_nvarchar(i % 2 ? "Z\xC3\xBCrich" : "Lisboa")});
        out.insert(out.end(), r.begin(), r.end());
    }
    bytes d = done(DONE_COUNT, CURCMD_SELECT, static_cast<uint64_t>(n));
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// The answer of LATENCY_SQL: one unnamed INT column, one row.
inline bytes latency_answer() {
    using namespace tsrv;
    return cat({colmetadata({col_intn("", 4)}), row({v_intn(1)}), done(DONE_COUNT, CURCMD_SELECT, 1)});
}

}  // namespace bench
