// Column values to text: one table of wire bytes per type, decoded from a
// buffer that ends at an unmapped page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "tds_client/tds_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

tds_column column(uint8_t type, uint8_t scale = 0, int32_t size = 0) {
    tds_column c{};
    c.type = type;
    c.scale = scale;
    c.size = size;
    return c;
}

bytes u16(size_t n) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes ucs2(const std::u16string &s) {
    bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

bytes f64(double d) {
    uint64_t u;
    memcpy(&u, &d, 8);
    bytes b(8);
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(u >> (8 * i));
    return b;
}

bytes f32(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

// A PLP value: total length, the chunks, the terminator.
bytes plp(const std::vector<bytes> &chunks) {
    size_t total = 0;
    for (const auto &c : chunks) total += c.size();
    bytes b;
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(total >> (8 * i)));
    for (const auto &c : chunks) {
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(c.size() >> (8 * i)));
        b.insert(b.end(), c.begin(), c.end());
    }
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

struct value_case {
    const char *name;
    tds_column col;
    bytes wire;
    int want_used;  // -1: rejected
    std::string want_text;
    int want_null;
};

TEST(ReadValue, RendersEveryTypeAsTable) {
    // Length, sign (1: positive), then the magnitude, little-endian.
    const bytes magnitude_2_64 = {13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};  // 2^64 in 12 bytes
    bytes big16(18, 0xFF);  // 2^128 - 1 in 16 bytes
    big16[0] = 17;
    big16[1] = 1;
    const value_case cases[] = {
        {"tinyint 200", column(tds::TYPE_INTN), {1, 0xC8}, 2, "200", 0},
        {"smallint -200", column(tds::TYPE_INTN), {2, 0x38, 0xFF}, 3, "-200", 0},
        {"int -2", column(tds::TYPE_INTN), {4, 0xFE, 0xFF, 0xFF, 0xFF}, 5, "-2", 0},
        {"bigint -1", column(tds::TYPE_INTN), {8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 9, "-1", 0},
        {"intn null", column(tds::TYPE_INTN), {0}, 1, "", 1},
        {"intn length 3 is malformed", column(tds::TYPE_INTN), {3, 1, 2, 3}, -1, "", 0},
        {"int4 max", column(tds::TYPE_INT4), {0xFF, 0xFF, 0xFF, 0x7F}, 4, "2147483647", 0},
        {"int4 min", column(tds::TYPE_INT4), {0x00, 0x00, 0x00, 0x80}, 4, "-2147483648", 0},
        {"int4 with 3 bytes", column(tds::TYPE_INT4), {0xFF, 0xFF, 0xFF}, -1, "", 0},
        {"int1 fixed", column(tds::TYPE_INT1), {0xFF}, 1, "255", 0},
        {"int2 fixed", column(tds::TYPE_INT2), {0x38, 0xFF}, 2, "-200", 0},
        {"int8 fixed", column(tds::TYPE_INT8), {1, 0, 0, 0, 0, 0, 0, 0x80}, 8, "-9223372036854775807", 0},
        {"bit fixed", column(tds::TYPE_BIT), {0x02}, 1, "1", 0},
        {"bitn 2", column(tds::TYPE_BITN), {1, 0x02}, 2, "1", 0},
        {"bitn 0", column(tds::TYPE_BITN), {1, 0x00}, 2, "0", 0},
        {"decimal 123.45", column(tds::TYPE_DECIMALN, 2), {5, 1, 0x39, 0x30, 0, 0}, 6, "123.45", 0},
        {"decimal 0.005", column(tds::TYPE_DECIMALN, 3), {5, 1, 5, 0, 0, 0}, 6, "0.005", 0},
        {"numeric -7", column(tds::TYPE_NUMERICN, 0), {5, 0, 7, 0, 0, 0}, 6, "-7", 0},
        {"decimal 2^64 exactly", column(tds::TYPE_DECIMALN, 0), magnitude_2_64, 14, "18446744073709551616", 0},
        {"decimal 38 digits scale 38", column(tds::TYPE_DECIMALN, 38), big16, 18,
         "3.40282366920938463463374607431768211455", 0},
        {"decimal scale above digits", column(tds::TYPE_DECIMALN, 25), {5, 0, 1, 0, 0, 0}, 6,
         "-0.0000000000000000000000001", 0},
        {"decimal null", column(tds::TYPE_DECIMALN, 2), {0}, 1, "", 1},
        {"float 1234567", column(tds::TYPE_FLTN), cat({{8}, f64(1234567)}), 9, "1.23457e+06", 0},
        {"real 0.1", column(tds::TYPE_FLTN), cat({{4}, f32(0.1f)}), 5, "0.1", 0},
        {"flt8 fixed", column(tds::TYPE_FLT8), f64(-2.5), 8, "-2.5", 0},
        {"fltn length 2 is malformed", column(tds::TYPE_FLTN), {2, 0, 0}, -1, "", 0},
        {"guid", column(tds::TYPE_GUID), cat({{16}, bytes(16, 7)}), 17, "(guid)", 0},
        {"money", column(tds::TYPE_MONEYN), cat({{8}, bytes(8, 1)}), 9, "(money)", 0},
        {"money fixed", column(tds::TYPE_MONEY), bytes(8, 1), 8, "(money)", 0},
        {"smallmoney fixed", column(tds::TYPE_MONEY4), bytes(4, 1), 4, "(money)", 0},
        {"datetime", column(tds::TYPE_DATETIMN), cat({{8}, bytes(8, 1)}), 9, "(datetime)", 0},
        {"datetime fixed", column(tds::TYPE_DATETIME), bytes(8, 1), 8, "(datetime)", 0},
        {"smalldatetime fixed", column(tds::TYPE_DATETIM4), bytes(4, 1), 4, "(datetime)", 0},
        {"date", column(tds::TYPE_DATEN), {3, 1, 2, 3}, 4, "(datetime)", 0},
        {"datetime2", column(tds::TYPE_DATETIME2N, 7), cat({{8}, bytes(8, 1)}), 9, "(datetime)", 0},
        {"time null", column(tds::TYPE_TIMEN, 7), {0}, 1, "", 1},
        {"nvarchar", column(tds::TYPE_NVARCHAR), cat({u16(6), ucs2(u"h\u00e9!")}), 8, "h\xC3\xA9!", 0},
        {"nvarchar empty is not null", column(tds::TYPE_NVARCHAR), {0, 0}, 2, "", 0},
        {"nvarchar null", column(tds::TYPE_NVARCHAR), {0xFF, 0xFF}, 2, "", 1},
        {"nchar", column(tds::TYPE_NCHAR), cat({u16(2), ucs2(u"x")}), 4, "x", 0},
        {"varchar bytes unconverted", column(tds::TYPE_BIGVARCHR), {3, 0, 'a', 0xE9, 'b'}, 5, "a\xE9" "b", 0},
        {"char null", column(tds::TYPE_BIGCHAR), {0xFF, 0xFF}, 2, "", 1},
        {"nvarchar(max)", column(tds::TYPE_NVARCHAR, 0, 0xFFFF),
         plp({ucs2(u"ab"), bytes{'c'}, bytes{0x00, 'd', 0x00}}), 8 + 4 + 4 + 4 + 1 + 4 + 3 + 4, "abcd", 0},
        {"varchar(max) null", column(tds::TYPE_BIGVARCHR, 0, 0xFFFF), bytes(8, 0xFF), 8, "", 1},
        {"varchar(max)", column(tds::TYPE_BIGVARCHR, 0, 0xFFFF), plp({{'x', 'y'}, {'z'}}), 23, "xyz", 0},
        {"varchar(max) chunk past the end", column(tds::TYPE_BIGVARCHR, 0, 0xFFFF),
         cat({bytes(8, 0), {9, 0, 0, 0}, {'a'}}), -1, "", 0},
        {"value ends exactly at the end", column(tds::TYPE_NVARCHAR), cat({u16(2), ucs2(u"z")}), 4, "z", 0},
        {"value one byte past the end", column(tds::TYPE_NVARCHAR), cat({u16(4), ucs2(u"z")}), -1, "", 0},
        {"no byte for a 1-byte prefix", column(tds::TYPE_INTN), {}, -1, "", 0},
        {"one byte for a 2-byte prefix", column(tds::TYPE_NVARCHAR), {0x01}, -1, "", 0},
        {"unknown type", column(0x99), {1, 2, 3}, -1, "", 0},
    };
    for (const auto &c : cases) {
        guarded_bytes g(c.wire);
        char cell[TDS_CELL_CAP];
        memset(cell, 'Q', sizeof cell);
        int32_t is_null = 7;
        int used = read_value(g.begin(), g.end(), &c.col, cell, sizeof cell, &is_null);
        EXPECT_EQ(used, c.want_used) << c.name;
        EXPECT_EQ(std::string(cell), c.want_text) << c.name;
        EXPECT_EQ(is_null, c.want_null) << c.name;
    }
}

TEST(ReadValue, LongStringsAreCutToTheCell) {
    // A 5000-byte varchar fills the cell with 4095 bytes and consumes 5002.
    bytes wire = cat({u16(5000), bytes(5000, 'v')});
    guarded_bytes g(wire);
    char cell[TDS_CELL_CAP];
    int32_t is_null;
    tds_column col = column(tds::TYPE_BIGVARCHR);
    EXPECT_EQ(read_value(g.begin(), g.end(), &col, cell, sizeof cell, &is_null), 5002);
    EXPECT_EQ(std::string(cell), std::string(4095, 'v'));

    // An NVARCHAR of 2000 e-acutes (4000 UTF-8 bytes) plus more: cut between
    // characters, never inside one.
    std::u16string text(2100, u'\u00e9');
    bytes nwire = cat({u16(text.size() * 2), ucs2(text)});
    guarded_bytes ng(nwire);
    tds_column ncol = column(tds::TYPE_NVARCHAR);
    EXPECT_EQ(read_value(ng.begin(), ng.end(), &ncol, cell, sizeof cell, &is_null),
              static_cast<int>(nwire.size()));
    EXPECT_EQ(strlen(cell), 4094u);  // 2047 whole characters

    // The same through a PLP value split at an odd byte inside a character.
    bytes units = ucs2(text);
    bytes a(units.begin(), units.begin() + 1001), b(units.begin() + 1001, units.end());
    bytes pwire = plp({a, b});
    guarded_bytes pg(pwire);
    tds_column pcol = column(tds::TYPE_NVARCHAR, 0, 0xFFFF);
    EXPECT_EQ(read_value(pg.begin(), pg.end(), &pcol, cell, sizeof cell, &is_null),
              static_cast<int>(pwire.size()));
    EXPECT_EQ(strlen(cell), 4094u);
    EXPECT_EQ(std::string(cell, 2), "\xC3\xA9");
}

}  // namespace
