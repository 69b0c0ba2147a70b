// The TDS 7.1 rewriter on byte buffers: answers built in 7.4's forms come out
// in the forms a 7.1 client reads, the types that came later as a real
// server sends them to such a client (the (MAX) types as NTEXT, TEXT and
// IMAGE, the 7.3 date and time types as NVARCHAR text). The expected bytes
// are written out here from MS-TDS, not made by the server's encoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tds71.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

// The payload of whole packets, and whether the last one ended the message.
bytes payload_of(const bytes &wire, bool *eom = nullptr) {
    bytes out;
    for (size_t at = 0; at + 8 <= wire.size();) {
        const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        EXPECT_GE(len, 8u);
        if (len < 8 || at + len > wire.size()) break;
        out.insert(out.end(), wire.begin() + static_cast<long>(at) + 8, wire.begin() + static_cast<long>(at + len));
        if (eom) *eom = wire[at + 1] & 1;
        at += len;
    }
    return out;
}

bytes ucs2_ascii(const std::string &s) {
    bytes b;
    for (char c : s) b.push_back(static_cast<uint8_t>(c)), b.push_back(0);
    return b;
}

bytes join(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

const bytes collation = {0x09, 0x04, 0xD0, 0x00, 0x34};
// DONE(DONE_COUNT, SELECT, rows) in 7.1's form: a 4-byte count.
bytes done71(uint8_t rows) { return {0xFD, 0x10, 0x00, 0xC1, 0x00, rows, 0, 0, 0}; }
// A one-letter column name as B_VARCHAR.
bytes name1(char c) { return {1, static_cast<uint8_t>(c), 0}; }

// The date and time types of 7.3 become NVARCHAR of the down-level lengths
// (10, 16, 27 and 34 characters), values as text with as many fraction
// digits as the scale; a DATETIMEOFFSET shows its local time and offset.
TEST(Tds71Rewriter, DateAndTimeTypesBecomeNvarcharText) {
    auto dto = [](uint64_t units, uint32_t days, uint8_t scale, int16_t offset_min) {
        bytes v = tsrv::v_datetime2(units, days, scale);
        v[0] = static_cast<uint8_t>(v[0] + 2);
        v.push_back(static_cast<uint8_t>(offset_min));
        v.push_back(static_cast<uint8_t>(static_cast<uint16_t>(offset_min) >> 8));
        return v;
    };
    const uint64_t s7 = 10000000;
    struct text_case {
        const char *what;
        tsrv::column col;
        bytes value;
        uint16_t chars;  // the NVARCHAR's length
        const char *text;
    };
    const text_case cases[] = {
        {"time(7)", tsrv::col_time("c", 7), tsrv::v_time((13 * 3600 + 45 * 60 + 30) * s7 + 1234567, 7), 16,
         "13:45:30.1234567"},
        {"time(0), 3 bytes", tsrv::col_time("c", 0), tsrv::v_time(0, 0), 16, "00:00:00"},
        {"time(3), 4 bytes", tsrv::col_time("c", 3), tsrv::v_time(86399999, 3), 16, "23:59:59.999"},
        {"datetime2(3), a leap day", tsrv::col_datetime2("c", 3), tsrv::v_datetime2(86399999, 738944, 3), 27,
         "2024-02-29 23:59:59.999"},
        {"datetime2(7), the first day", tsrv::col_datetime2("c", 7), tsrv::v_datetime2(0, 0, 7), 27,
         "0001-01-01 00:00:00.0000000"},
        {"datetimeoffset(7), east of UTC into a new year", tsrv::col_datetimeoffset("c", 7),
         dto((22 * 3600 + 30 * 60) * s7, 739250, 7, 120), 34, "2025-01-01 00:30:00.0000000 +02:00"},
        {"datetimeoffset(0), west of UTC back into a leap day", tsrv::col_datetimeoffset("c", 0),
         dto(3 * 3600, 738945, 0, -330), 34, "2024-02-29 21:30:00 -05:30"},
        {"date, the last day", tsrv::col_date("c"), tsrv::v_date(3652058), 10, "9999-12-31"},
    };
    for (const text_case &k : cases) {
        SCOPED_TRACE(k.what);
        const bytes in = tsrv::cat({tsrv::colmetadata({k.col}), tsrv::row({k.value}),
                                    tsrv::nbcrow(1, {std::nullopt}), tsrv::done(tsrv::DONE_COUNT, tsrv::CURCMD_SELECT, 2)});
        tsrv::tds71_rewriter r;
        bool eom = false;
        const bytes out = payload_of(r.packets_of(tsrv::packets(in)), &eom);
        const uint16_t len = static_cast<uint16_t>(2 * k.chars);
        const bytes text = ucs2_ascii(k.text);
        const bytes want = join({{0x81, 1, 0, 0, 0, 0x01, 0x00, 0xE7, static_cast<uint8_t>(len),
                                  static_cast<uint8_t>(len >> 8)},
                                 collation, name1('c'),
                                 {0xD1, static_cast<uint8_t>(text.size()), 0}, text,
                                 {0xD1, 0xFF, 0xFF},  // the NULL of the NBCROW
                                 done71(2)});
        EXPECT_EQ(out, want);
        EXPECT_TRUE(eom);
    }
}

// NVARCHAR(MAX), VARCHAR(MAX) and VARBINARY(MAX) become NTEXT, TEXT and
// IMAGE: a 4-byte largest size, the collation, an empty table name; each
// value a 16-byte text pointer, a timestamp and the data whatever its PLP
// chunks were (known or unknown length, empty), NULL as no text pointer.
// A value cut across two sends is held until it is whole.
TEST(Tds71Rewriter, MaxTypesBecomeTextNtextAndImage) {
    const std::string wide = "w\xC3\xA9";  // "wé": UCS-2 77 00 E9 00
    const bytes in = tsrv::cat(
        {tsrv::colmetadata({tsrv::col_nvarchar("n", 0xFFFF), tsrv::col_varchar("v", 0xFFFF),
                            tsrv::col_varbinary("b", 0xFFFF)}),
         tsrv::row({tsrv::v_plp(tsrv::ucs2(wide), 3), tsrv::v_plp({'a', 'b', 'c'}, 2, false), tsrv::v_plp({}, 1)}),
         tsrv::nbcrow(3, {std::nullopt, std::nullopt, std::nullopt}),
         tsrv::row({tsrv::v_null_plp(), tsrv::v_null_plp(), tsrv::v_plp({0x00, 0xFF}, 8)}),
         tsrv::done(tsrv::DONE_COUNT, tsrv::CURCMD_SELECT, 3)});
    auto text_value = [](const bytes &data) {
        bytes v = {16};
        v.insert(v.end(), 24, 0);  // text pointer and timestamp
        v.push_back(static_cast<uint8_t>(data.size()));
        v.insert(v.end(), 3, 0);
        v.insert(v.end(), data.begin(), data.end());
        return v;
    };
    const bytes want = join({{0x81, 3, 0},
                             {0, 0, 0x01, 0x00, 0x63, 0xFE, 0xFF, 0xFF, 0x7F}, collation, {0, 0}, name1('n'),
                             {0, 0, 0x01, 0x00, 0x23, 0xFF, 0xFF, 0xFF, 0x7F}, collation, {0, 0}, name1('v'),
                             {0, 0, 0x01, 0x00, 0x22, 0xFF, 0xFF, 0xFF, 0x7F}, {0, 0}, name1('b'),
                             {0xD1}, text_value({0x77, 0x00, 0xE9, 0x00}), text_value({'a', 'b', 'c'}), text_value({}),
                             {0xD1, 0, 0, 0},
                             {0xD1, 0, 0}, text_value({0x00, 0xFF}),
                             done71(3)});
    tsrv::tds71_rewriter whole;
    EXPECT_EQ(payload_of(whole.packets_of(tsrv::packets(in))), want);
    // The same answer flushed in two pieces, the first ending inside a PLP value.
    const size_t cut = 60;
    const auto pk = tsrv::packet_list({bytes(in.begin(), in.begin() + cut), bytes(in.begin() + cut, in.end())});
    ASSERT_EQ(pk.size(), 2u);
    tsrv::tds71_rewriter split;
    bytes out = payload_of(split.packets_of(pk[0]));
    EXPECT_LT(out.size(), want.size());
    bool eom = false;
    const bytes rest = payload_of(split.packets_of(pk[1]), &eom);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, want);
    EXPECT_TRUE(eom);
}

}  // namespace
