// The per-column decoders of the row walk against the generic path (the
// length check, then read_value) on the same bytes: result, text, NULL flag
// and what is left of the cell, for values cut at every length, malformed
// prefixes, and random ones, each placed before an unmapped page.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "tds_client/tds_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

struct column_kind {
    const char *name;
    uint8_t type;
    int32_t size;
    uint8_t scale;
};

// Every column shape that has a decoder of its own.
const column_kind KINDS[] = {
    {"intn 1", tds::TYPE_INTN, 1, 0},       {"intn 2", tds::TYPE_INTN, 2, 0},
    {"intn 4", tds::TYPE_INTN, 4, 0},       {"intn 8", tds::TYPE_INTN, 8, 0},
    {"int4", tds::TYPE_INT4, 4, 0},         {"decimal(18,2)", tds::TYPE_DECIMALN, 9, 2},
    {"decimal(9,0)", tds::TYPE_DECIMALN, 5, 0}, {"numeric(19,19)", tds::TYPE_NUMERICN, 9, 19},
    {"numeric(38,10)", tds::TYPE_NUMERICN, 17, 10}, {"decimal(28,5)", tds::TYPE_DECIMALN, 13, 5},
    {"nvarchar(64)", tds::TYPE_NVARCHAR, 128, 0}, {"nchar(10)", tds::TYPE_NCHAR, 20, 0},
    {"nvarchar(4000)", tds::TYPE_NVARCHAR, 8000, 0},
};

struct outcome {
    int used;
    std::string cell;
    int32_t is_null;
    bool operator==(const outcome &) const = default;
};

// The decoder on the bytes from a guarded buffer; the cell starts filled
// with a mark, so that a decoder that writes nothing shows it.
outcome run(value_decoder d, const tds_column &col, const bytes &b, bool exact = false) {
    guarded_bytes g(b);
    std::vector<char> cell(TDS_CELL_CAP + 1, 'Q');
    cell[TDS_CELL_CAP] = '\0';
    int32_t is_null = 7;
    const value_ctx ctx{1252, exact};
    int used = d(&col, &ctx, g.begin(), g.end(), cell.data(), &is_null);
    EXPECT_EQ(cell[TDS_CELL_CAP], '\0') << "wrote past the cell";
    return {used, std::string(cell.data()), is_null};
}

void expect_same(const column_kind &k, const bytes &b, const std::string &what) {
    tds_column col{};
    col.type = k.type;
    col.size = k.size;
    col.scale = k.scale;
    value_decoder d = choose_decoder(&col);
    ASSERT_NE(d, nullptr) << k.name;
    // Whole, and cut at every length (the value not all arrived); in the
    // plain and the exact renderings.
    for (size_t n = 0; n <= b.size(); n++) {
        bytes part(b.begin(), b.begin() + static_cast<long>(n));
        const bool exact = n % 2 == 1;
        outcome want = run(decode_generic, col, part, exact), got = run(d, col, part, exact);
        ASSERT_EQ(got.used, want.used) << k.name << ", " << what << ", " << n << " of " << b.size() << " bytes";
        ASSERT_EQ(got.cell, want.cell) << k.name << ", " << what << ", " << n << " bytes";
        ASSERT_EQ(got.is_null, want.is_null) << k.name << ", " << what << ", " << n << " bytes";
    }
}

bytes le(uint64_t v, size_t n) {
    bytes b;
    for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0));
    return b;
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// UCS-2LE of the units.
bytes units(std::initializer_list<uint16_t> us) {
    bytes b;
    for (uint16_t u : us) {
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
}

bytes with_u16_length(const bytes &v) { return cat(le(v.size(), 2), v); }

TEST(ColumnDecoders, EdgeValuesAsTheGenericPathGivesThem) {
    struct value_case {
        const char *what;
        uint8_t type;  // the kinds of this type get the value
        bytes wire;
    };
    const value_case cases[] = {
        // Integers: NULL, each width at its limits, widths that cannot be.
        {"null", tds::TYPE_INTN, {0}},
        {"tinyint 255", tds::TYPE_INTN, {1, 255}},
        {"smallint -32768", tds::TYPE_INTN, cat({2}, le(0x8000, 2))},
        {"int min", tds::TYPE_INTN, cat({4}, le(0x80000000, 4))},
        {"int -1", tds::TYPE_INTN, cat({4}, le(0xFFFFFFFF, 4))},
        {"bigint min", tds::TYPE_INTN, cat({8}, le(0x8000000000000000ull, 8))},
        {"bigint max", tds::TYPE_INTN, cat({8}, le(0x7FFFFFFFFFFFFFFFull, 8))},
        {"width 3", tds::TYPE_INTN, {3, 1, 2, 3}},
        {"width 16", tds::TYPE_INTN, cat({16}, le(1, 16))},
        {"int4 0", tds::TYPE_INT4, le(0, 4)},
        {"int4 min", tds::TYPE_INT4, le(0x80000000, 4)},
        {"int4 1234567890", tds::TYPE_INT4, le(1234567890, 4)},
        // Decimals: NULL, zero, negative zero, small and large magnitudes,
        // high zero bytes, widths that cannot be, the 8-byte limit.
        {"null", tds::TYPE_DECIMALN, {0}},
        {"zero", tds::TYPE_DECIMALN, cat({5, 1}, le(0, 4))},
        {"negative zero", tds::TYPE_DECIMALN, cat({5, 0}, le(0, 4))},
        {"one", tds::TYPE_DECIMALN, cat({5, 1}, le(1, 4))},
        {"-4963", tds::TYPE_DECIMALN, cat({9, 0}, le(4963, 8))},
        {"8-byte max", tds::TYPE_DECIMALN, cat({9, 1}, le(UINT64_MAX, 8))},
        {"10^19 - 1", tds::TYPE_DECIMALN, cat({9, 1}, le(9999999999999999999ull, 8))},
        {"wide, high zeros", tds::TYPE_DECIMALN, cat({17, 1}, le(123456789, 16))},
        {"wide magnitude", tds::TYPE_DECIMALN, cat(cat({17, 0}, le(UINT64_MAX, 8)), le(77, 8))},
        {"width 1", tds::TYPE_DECIMALN, {1, 1}},
        {"wider than the column", tds::TYPE_DECIMALN, cat({18, 1}, le(5, 17))},
        // Strings: NULL, empty, ASCII runs around the word steps, each
        // UTF-8 width, surrogate pairs, lone surrogates, odd lengths.
        {"null", tds::TYPE_NVARCHAR, {0xFF, 0xFF}},
        {"empty", tds::TYPE_NVARCHAR, {0, 0}},
        {"ascii 7", tds::TYPE_NVARCHAR, with_u16_length(units({'c', 'u', 's', 't', 'o', 'm', 'e'}))},
        {"ascii 9", tds::TYPE_NVARCHAR, with_u16_length(units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}))},
        {"Zürich", tds::TYPE_NVARCHAR, with_u16_length(units({'Z', 0xFC, 'r', 'i', 'c', 'h'}))},
        {"euro in a word", tds::TYPE_NVARCHAR, with_u16_length(units({'a', 0x20AC, 'b', 'c', 'd', 'e'}))},
        {"pair", tds::TYPE_NVARCHAR, with_u16_length(units({'x', 0xD83D, 0xDE00, 'y'}))},
        {"lone high", tds::TYPE_NVARCHAR, with_u16_length(units({'x', 0xD83D, 'y', 'z'}))},
        {"lone low", tds::TYPE_NVARCHAR, with_u16_length(units({0xDE00, 'a', 'b', 'c', 'd'}))},
        {"high at the end", tds::TYPE_NVARCHAR, with_u16_length(units({'a', 'b', 0xD800}))},
        {"odd length", tds::TYPE_NVARCHAR, {3, 0, 'a', 0, 'b'}},
        {"longer than the column", tds::TYPE_NVARCHAR, cat(le(130, 2), bytes(130, 'a'))},
    };
    for (const value_case &c : cases) {
        for (const column_kind &k : KINDS) {
            bool decimal = k.type == tds::TYPE_DECIMALN || k.type == tds::TYPE_NUMERICN;
            bool text = k.type == tds::TYPE_NVARCHAR || k.type == tds::TYPE_NCHAR;
            bool match = c.type == k.type || (c.type == tds::TYPE_DECIMALN && decimal) ||
                         (c.type == tds::TYPE_NVARCHAR && text);
            if (match) expect_same(k, c.wire, c.what);
        }
    }
}

TEST(ColumnDecoders, LongTextsAtTheCellsEdge) {
    // Texts of three-byte characters around the length that still fits the
    // cell uncut, and ASCII up to the column's limit.
    for (size_t chars : {1364u, 1365u, 1366u, 2000u, 4000u}) {
        bytes v;
        for (size_t i = 0; i < chars; i++) {
            uint16_t u = i % 7 == 3 ? 'a' : 0x20AC;
            v.push_back(static_cast<uint8_t>(u));
            v.push_back(static_cast<uint8_t>(u >> 8));
        }
        tds_column col{};
        col.type = tds::TYPE_NVARCHAR;
        col.size = 8000;
        bytes wire = with_u16_length(v);
        outcome want = run(decode_generic, col, wire), got = run(choose_decoder(&col), col, wire);
        EXPECT_EQ(got, want) << chars << " characters";
    }
}

TEST(ColumnDecoders, RandomValues) {
    std::mt19937_64 rng(20270102);
    for (const column_kind &k : KINDS) {
        for (int i = 0; i < 400; i++) {
            bytes b;
            bool text = k.type == tds::TYPE_NVARCHAR || k.type == tds::TYPE_NCHAR;
            if (text) {
                size_t n = rng() % 40;
                b = le(rng() % 16 == 0 ? rng() % 0x10000 : 2 * n, 2);
                for (size_t j = 0; j < n; j++) {
                    // Mostly ASCII, some of every other range, surrogates included.
                    uint64_t r = rng();
                    uint16_t u = r % 4 != 0 ? static_cast<uint16_t>(0x20 + (r >> 8) % 0x5F)
                                            : static_cast<uint16_t>(r >> 16);
                    b.push_back(static_cast<uint8_t>(u));
                    b.push_back(static_cast<uint8_t>(u >> 8));
                }
            } else {
                size_t width = k.type == tds::TYPE_INT4 ? 4 : rng() % 8 == 0 ? rng() % 20 : k.size;
                if (k.type != tds::TYPE_INT4) b.push_back(static_cast<uint8_t>(width));
                for (size_t j = 0; j < width; j++) b.push_back(static_cast<uint8_t>(rng() >> (j % 7 * 8)));
                // Often a small magnitude: high zero bytes.
                if (width > 3 && rng() % 2 == 0)
                    for (size_t j = 3 + rng() % (width - 2); j < width; j++) b[b.size() - width + j] = 0;
            }
            expect_same(k, b, "random " + std::to_string(i));
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
