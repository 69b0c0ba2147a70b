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

bytes u32(size_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

// A text pointer value: pointer of 16 bytes, timestamp, length, data.
bytes textptr(const bytes &data) { return cat({{16}, bytes(16, 0xAB), bytes(8, 0xCD), u32(data.size()), data}); }

// A sql_variant: total length, base type, property bytes, value.
bytes variant(uint8_t type, const bytes &props, const bytes &data) {
    return cat({u32(2 + props.size() + data.size()), {type, static_cast<uint8_t>(props.size())}, props, data});
}

const bytes LATIN1_CI_AS = {0x09, 0x04, 0xD0, 0x00, 0x34};  // SQL_Latin1_General_CP1_CI_AS

struct exact_case {
    const char *name;
    tds_column col;
    uint16_t codepage;
    bytes wire;
    int want_used;  // -1: rejected
    std::string exact, placeholder;  // the text with value_ctx::exact, and without
    int want_null = 0;
};

// The types that came after the first ones, and the exact forms of the
// types whose tds_exec text is a placeholder. Each case runs in both modes.
TEST(ReadValue, ExactFormsAndTheLaterTypesAsTable) {
    const bytes hello = {'h', 'e', 'l', 'l', 'o'};
    bytes long_binary(3000, 0x5A);
    std::string long_hex = "0x";
    for (int i = 0; i < 2046; i++) long_hex += "5A";  // (4096 - 3) / 2 whole bytes
    const exact_case cases[] = {
        {"datetime", column(tds::TYPE_DATETIMN, 0, 8), 0, {8, 0x63, 0xB1, 0, 0, 0xAD, 0xA3, 0xE2, 0}, 9,
         "2024-05-01T13:45:10.123", "(datetime)"},
        {"datetime last tick of the day", column(tds::TYPE_DATETIME), 0, {0x63, 0xB1, 0, 0, 0xFF, 0x81, 0x8B, 0x01},
         8, "2024-05-01T23:59:59.997", "(datetime)"},
        {"datetime before 1900", column(tds::TYPE_DATETIMN, 0, 8), 0, {8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 9,
         "1899-12-31T00:00:00.000", "(datetime)"},
        {"smalldatetime", column(tds::TYPE_DATETIMN, 0, 4), 0, {4, 0x63, 0xB1, 0x39, 0x03}, 5, "2024-05-01T13:45:00",
         "(datetime)"},
        {"date first day", column(tds::TYPE_DATEN), 0, {3, 0, 0, 0}, 4, "0001-01-01", "(datetime)"},
        {"date last day", column(tds::TYPE_DATEN), 0, {3, 0xDA, 0xB9, 0x37}, 4, "9999-12-31", "(datetime)"},
        {"time(7)", column(tds::TYPE_TIMEN, 7), 0, {5, 0x87, 0x4D, 0x55, 0x46, 0x73}, 6, "13:45:10.1234567",
         "(datetime)"},
        {"datetime2(3)", column(tds::TYPE_DATETIME2N, 3), 0, {7, 0xEB, 0x76, 0xF3, 0x02, 0xBE, 0x46, 0x0B}, 8,
         "2024-05-01T13:45:10.123", "(datetime)"},
        {"datetimeoffset(0) east of UTC across midnight", column(tds::TYPE_DATETIMEOFFSETN, 0), 0,
         {8, 0x78, 0x4A, 0x01, 0xBE, 0x46, 0x0B, 0x78, 0x00}, 9, "2024-05-02T01:30:00+02:00", "(datetime)"},
        {"datetimeoffset(0) west of UTC", column(tds::TYPE_DATETIMEOFFSETN, 0), 0,
         {8, 0x78, 0x4A, 0x01, 0xBE, 0x46, 0x0B, 0xD4, 0xFE}, 9, "2024-05-01T18:30:00-05:00", "(datetime)"},
        {"guid, mixed byte order", column(tds::TYPE_GUID), 0,
         {16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 17, "03020100-0504-0706-0809-0A0B0C0D0E0F",
         "(guid)"},
        {"money", column(tds::TYPE_MONEYN, 0, 8), 0, {8, 0, 0, 0, 0, 0x40, 0xE2, 0x01, 0}, 9, "12.3456", "(money)"},
        {"money negative", column(tds::TYPE_MONEY), 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x1D, 0xFE, 0xFF}, 8,
         "-12.3456", "(money)"},
        {"smallmoney", column(tds::TYPE_MONEY4), 0, {0x0A, 0, 0, 0}, 4, "0.0010", "(money)"},
        {"float every digit", column(tds::TYPE_FLTN), 0, cat({{8}, f64(0.1)}), 9, "0.10000000000000001", "0.1"},
        {"lsn as numeric(25,0)", column(tds::TYPE_NUMERICN, 0, 13), 0,
         {13, 1, 0x01, 0x53, 0x7F, 0xDA, 0x71, 0x09, 0x4E, 0x8C, 0x2F, 0, 0, 0}, 14, "877107000062444000001",
         "877107000062444000001"},
        {"varbinary", column(tds::TYPE_BIGVARBIN, 0, 20), 0, cat({u16(3), {0x00, 0xAB, 0x7F}}), 5, "0x00AB7F",
         "0x00AB7F"},
        {"varbinary empty", column(tds::TYPE_BIGVARBIN, 0, 20), 0, u16(0), 2, "0x", "0x"},
        {"binary null", column(tds::TYPE_BIGBINARY, 0, 4), 0, {0xFF, 0xFF}, 2, "", "", 1},
        {"varbinary cut on a whole byte", column(tds::TYPE_BIGVARBIN, 0, 8000), 0, cat({u16(3000), long_binary}),
         3002, long_hex, long_hex},
        {"varbinary(max) in chunks", column(tds::TYPE_BIGVARBIN, 0, 0xFFFF), 0, plp({{0x01, 0x02}, {0xFE}}), 23,
         "0x0102FE", "0x0102FE"},
        {"udt as bytes", column(tds::TYPE_UDT, 0, 0xFFFF), 0, plp({{0x58, 0x00, 0x01}}), 19, "0x580001",
         "0x580001"},
        {"xml as text", column(tds::TYPE_XML, 0, 0xFFFF), 0, plp({ucs2(u"<a>\u00e9</a>")}), 8 + 4 + 16 + 4,
         "<a>\xC3\xA9</a>", "<a>\xC3\xA9</a>"},
        {"xml null", column(tds::TYPE_XML, 0, 0xFFFF), 0, bytes(8, 0xFF), 8, "", "", 1},
        {"text in its code page", column(tds::TYPE_TEXT), 1252, textptr({'c', 'a', 'f', 0xE9}), 33, "caf\xC3\xA9",
         "caf\xC3\xA9"},
        {"ntext", column(tds::TYPE_NTEXT), 0, textptr(ucs2(u"\u00fcber")), 37, "\xC3\xBC" "ber", "\xC3\xBC" "ber"},
        {"image", column(tds::TYPE_IMAGE), 0, textptr({0xFF, 0xD8}), 31, "0xFFD8", "0xFFD8"},
        {"text null", column(tds::TYPE_TEXT), 1252, {0}, 1, "", "", 1},
        {"text data past the end", column(tds::TYPE_TEXT), 1252,
         cat({{16}, bytes(16, 0), bytes(8, 0), u32(9), hello}), -1, "", ""},
        {"variant int", column(tds::TYPE_SSVARIANT, 0, 8016), 0, variant(tds::TYPE_INT4, {}, {0xFE, 0xFF, 0xFF, 0xFF}),
         10, "-2", "-2"},
        {"variant nvarchar", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         variant(tds::TYPE_NVARCHAR, cat({LATIN1_CI_AS, u16(40)}), ucs2(u"h\u00e9")), 17, "h\xC3\xA9", "h\xC3\xA9"},
        {"variant varchar in its own collation", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         variant(tds::TYPE_BIGVARCHR, {0x19, 0x04, 0xD0, 0x00, 0x00, 40, 0}, {0xC4, 0xE0}), 15,
         "\xD0\x94\xD0\xB0", "\xD0\x94\xD0\xB0"},
        {"variant datetime", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         variant(tds::TYPE_DATETIME, {}, {0x63, 0xB1, 0, 0, 0xAD, 0xA3, 0xE2, 0}), 14, "2024-05-01T13:45:10.123",
         "(datetime)"},
        {"variant decimal", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         variant(tds::TYPE_DECIMALN, {9, 2}, {1, 0x39, 0x30, 0, 0}), 13, "123.45", "123.45"},
        {"variant null", column(tds::TYPE_SSVARIANT, 0, 8016), 0, u32(0), 4, "", "", 1},
        {"variant int with a property byte", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         variant(tds::TYPE_INT4, {7}, {1, 0, 0, 0}), -1, "", ""},
        {"variant of a type it cannot hold", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         variant(tds::TYPE_XML, {}, {1}), -1, "", ""},
        {"variant properties past its length", column(tds::TYPE_SSVARIANT, 0, 8016), 0,
         cat({u32(3), {tds::TYPE_NVARCHAR, 7, 0}}), -1, "", ""},
        {"varchar cp1252", column(tds::TYPE_BIGVARCHR, 0, 20), 1252, {4, 0, 'a', 0xE9, 0x80, 'b'}, 6,
         "a\xC3\xA9\xE2\x82\xAC" "b", "a\xC3\xA9\xE2\x82\xAC" "b"},
        {"varchar cp1252 byte it does not define", column(tds::TYPE_BIGVARCHR, 0, 20), 1252, {2, 0, 0x81, 'z'}, 4,
         "\xEF\xBF\xBDz", "\xEF\xBF\xBDz"},
        {"char cp1251", column(tds::TYPE_BIGCHAR, 0, 2), 1251, {2, 0, 0xC4, 0xE0}, 4, "\xD0\x94\xD0\xB0",
         "\xD0\x94\xD0\xB0"},
        {"varchar cp932, double-byte", column(tds::TYPE_BIGVARCHR, 0, 20), 932, {3, 0, 'x', 0x93, 0xFA}, 5,
         "x\xE6\x97\xA5", "x\xE6\x97\xA5"},
        {"varchar cp932 cut inside a character", column(tds::TYPE_BIGVARCHR, 0, 20), 932, {2, 0, 'x', 0x93}, 4,
         "x", "x"},
        {"varchar utf-8 collation", column(tds::TYPE_BIGVARCHR, 0, 20), 65001, {2, 0, 0xC3, 0xA9}, 4, "\xC3\xA9",
         "\xC3\xA9"},
        {"varchar(max) cp1250", column(tds::TYPE_BIGVARCHR, 0, 0xFFFF), 1250, plp({{0x8A, 'a'}}), 18,
         "\xC5\xA0" "a", "\xC5\xA0" "a"},
    };
    for (const auto &c : cases) {
        for (bool exact : {true, false}) {
            guarded_bytes g(c.wire);
            char cell[TDS_CELL_CAP];
            memset(cell, 'Q', sizeof cell);
            int32_t is_null = 7;
            value_ctx ctx{c.codepage, exact};
            int used = read_value_ex(g.begin(), g.end(), &c.col, &ctx, cell, sizeof cell, &is_null);
            EXPECT_EQ(used, c.want_used) << c.name << (exact ? ", exact" : ", placeholder");
            EXPECT_EQ(std::string(cell), exact ? c.exact : c.placeholder) << c.name << (exact ? ", exact" : ", placeholder");
            EXPECT_EQ(is_null, c.want_null) << c.name;
        }
    }
    // A time scale above 7 has no exact form; the placeholder is given as before.
    guarded_bytes g(bytes{8, 0, 0, 0, 0, 0, 0, 0, 0});
    tds_column col = column(tds::TYPE_DATETIME2N, 9);
    char cell[64];
    int32_t is_null;
    value_ctx exact{0, true}, placeholder{0, false};
    EXPECT_EQ(read_value_ex(g.begin(), g.end(), &col, &exact, cell, sizeof cell, &is_null), -1);
    EXPECT_EQ(read_value_ex(g.begin(), g.end(), &col, &placeholder, cell, sizeof cell, &is_null), 9);
    EXPECT_STREQ(cell, "(datetime)");
}

TEST(Collation, CodePageOfSortIdLocaleAndUtf8Flag) {
    const struct {
        const char *name;
        bytes collation;
        uint16_t want;
    } cases[] = {
        {"SQL_Latin1_General_CP1_CI_AS", {0x09, 0x04, 0xD0, 0x00, 0x34}, 1252},
        {"SQL_Latin1_General_CP850_BIN", {0x09, 0x04, 0x00, 0x00, 0x28}, 850},
        {"Latin1_General_CI_AS", {0x09, 0x04, 0xD0, 0x00, 0x00}, 1252},
        {"Cyrillic_General_CI_AS", {0x19, 0x04, 0xD0, 0x00, 0x00}, 1251},
        {"Czech_CI_AS", {0x05, 0x04, 0xD0, 0x00, 0x00}, 1250},
        {"Japanese_CI_AS", {0x11, 0x04, 0xD0, 0x00, 0x00}, 932},
        {"Chinese_PRC_CI_AS", {0x04, 0x08, 0xD0, 0x00, 0x00}, 936},
        {"Chinese_Taiwan_Stroke_CI_AS", {0x04, 0x04, 0xD0, 0x00, 0x00}, 950},
        {"Latin1_General_100_CI_AS_SC_UTF8", {0x09, 0x04, 0xD0, 0x04, 0x00}, 65001},
        {"Turkish_CI_AS", {0x1F, 0x04, 0xD0, 0x00, 0x00}, 1254},
    };
    for (const auto &c : cases) EXPECT_EQ(collation_codepage(c.collation.data()), c.want) << c.name;
}

}  // namespace
