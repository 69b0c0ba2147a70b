// UTF-8 <-> UCS-2LE conversion: capacities, cuts on character boundaries and
// what malformed input turns into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tds_client/tds_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

struct to_ucs2_case {
    const char *name;
    std::string text;
    uint64_t cap;
    bytes want;
};

TEST(Utf8ToUcs2, ConvertsAndCutsAsTable) {
    const to_ucs2_case cases[] = {
        {"e acute", "\xC3\xA9", 16, {0xE9, 0x00}},
        {"euro", "\xE2\x82\xAC", 16, {0xAC, 0x20}},
        {"emoji pair", "\xF0\x9F\x98\x80", 16, {0x3D, 0xD8, 0x00, 0xDE}},
        {"pair between ascii", "A\xF0\x9F\x98\x80" "B", 16, {0x41, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x42, 0}},
        {"highest code", "\xF4\x8F\xBF\xBF", 16, {0xFF, 0xDB, 0xFF, 0xDF}},
        {"capacity 0", "A", 0, {}},
        {"capacity 1", "A", 1, {}},
        {"empty", "", 16, {}},
        {"odd last byte of room stays free", "ABC", 5, {0x41, 0, 0x42, 0}},
        {"pair does not fit in 5", "A\xF0\x9F\x98\x80", 5, {0x41, 0}},
        {"pair fits in 6", "A\xF0\x9F\x98\x80", 6, {0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}},
        // Malformed input: each bad sequence is one U+FFFD, and conversion
        // resumes at the first byte that was not part of it.
        {"bare lead byte at the end", "A\xC3", 16, {0x41, 0, 0xFD, 0xFF}},
        {"cut three-byte sequence", "\xE2\x82", 16, {0xFD, 0xFF}},
        {"lead byte never swallows a bracket", "x\xC3]y", 16, {'x', 0, 0xFD, 0xFF, ']', 0, 'y', 0}},
        {"lead byte never swallows a quote", "\xE2\x82'", 16, {0xFD, 0xFF, '\'', 0}},
        {"encoded surrogate", "\xED\xA0\xBD", 16, {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
        {"overlong NUL", "\xC0\x80", 16, {0xFD, 0xFF, 0xFD, 0xFF}},
        {"overlong three-byte", "\xE0\x80\xAF", 16, {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
        {"stray continuation then ascii", "\x80" "ABC", 16, {0xFD, 0xFF, 'A', 0, 'B', 0, 'C', 0}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 16, {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
        {"F5 lead", "\xF5" "A", 16, {0xFD, 0xFF, 'A', 0}},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        memset(out, 0xEE, sizeof out);
        uint64_t n = utf8_to_ucs2(c.text.c_str(), out, c.cap);
        EXPECT_EQ(bytes(out, out + n), c.want) << c.name;
        EXPECT_EQ(out[n], 0xEE) << c.name << ": wrote past its result";
        EXPECT_LE(n, c.cap) << c.name;
    }
}

TEST(Utf8ToUcs2, NeverReadsPastTheTerminator) {
    // A cut sequence followed by the terminator and more bytes: the bytes
    // behind the NUL must not complete the character.
    const char text[] = {'\xE2', '\x82', '\0', '\xAC', '\0'};
    uint8_t out[8];
    EXPECT_EQ(utf8_to_ucs2(text, out, sizeof out), 2u);
    EXPECT_EQ(out[0], 0xFD);
    EXPECT_EQ(out[1], 0xFF);
}

struct to_utf8_case {
    const char *name;
    bytes src;
    uint64_t cap;
    std::string want;
};

TEST(Ucs2ToUtf8, ConvertsAndCutsAsTable) {
    const to_utf8_case cases[] = {
        {"e acute", {0xE9, 0x00}, 3, "\xC3\xA9"},
        {"e acute without room", {0xE9, 0x00}, 2, ""},
        {"euro", {0xAC, 0x20}, 4, "\xE2\x82\xAC"},
        {"euro without room", {0xAC, 0x20}, 3, ""},
        {"pair", {0x3D, 0xD8, 0x00, 0xDE}, 5, "\xF0\x9F\x98\x80"},
        {"pair without room", {0x3D, 0xD8, 0x00, 0xDE}, 4, ""},
        {"U+10000", {0x00, 0xD8, 0x00, 0xDC}, 8, "\xF0\x90\x80\x80"},
        {"U+10FFFF", {0xFF, 0xDB, 0xFF, 0xDF}, 8, "\xF4\x8F\xBF\xBF"},
        // Lone surrogates become U+FFFD, so output is always valid UTF-8.
        {"lone high", {0x3D, 0xD8}, 8, "\xEF\xBF\xBD"},
        {"high then ascii", {0x3D, 0xD8, 0x41, 0x00}, 8, "\xEF\xBF\xBD" "A"},
        {"lone low", {0x00, 0xDE}, 8, "\xEF\xBF\xBD"},
        {"high, high, low", {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, 16, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"high before an odd byte", {0x3D, 0xD8, 0x00}, 8, "\xEF\xBF\xBD"},
        {"count 0", {}, 8, ""},
        {"count 1", {0x41}, 8, ""},
        {"capacity 1", {0x41, 0x00}, 1, ""},
        {"second character dropped whole", {0xE9, 0x00, 0xE9, 0x00}, 4, "\xC3\xA9"},
    };
    for (const auto &c : cases) {
        char out[32];
        memset(out, 0x7E, sizeof out);
        uint64_t n = ucs2_to_utf8(c.src.data(), c.src.size(), out, c.cap);
        EXPECT_EQ(std::string(out, n), c.want) << c.name;
        EXPECT_EQ(out[n], '\0') << c.name;
        EXPECT_LT(n, c.cap) << c.name;
    }
}

TEST(Ucs2ToUtf8, UnitZeroIsKeptInsideTheCount) {
    const bytes src = {0x41, 0x00, 0x00, 0x00, 0x42, 0x00};
    char out[8];
    ASSERT_EQ(ucs2_to_utf8(src.data(), src.size(), out, sizeof out), 3u);
    EXPECT_EQ(std::string(out, 3), std::string("A\0B", 3));
}

TEST(Utf8Cut, BacksOffToTheStartOfASplitCharacter) {
    const std::string s = "ab\xE2\x82\xAC" "c";  // a, b, euro, c
    EXPECT_EQ(utf8_cut(s.data(), s.size(), 10), s.size());
    EXPECT_EQ(utf8_cut(s.data(), s.size(), 5), 5u);  // the euro fits whole
    EXPECT_EQ(utf8_cut(s.data(), s.size(), 4), 2u);
    EXPECT_EQ(utf8_cut(s.data(), s.size(), 3), 2u);
    EXPECT_EQ(utf8_cut(s.data(), s.size(), 2), 2u);
}

TEST(SetErr, CutsLongTextOnACharacterBoundary) {
    tds_conn conn{};
    std::string text(510, 'x');
    text += "\xC3\xA9";  // bytes 511 and 512: the character does not fit whole
    text += "tail";
    set_err(&conn, TDS_E_MALFORMED, text.c_str());
    EXPECT_EQ(std::string(conn.err), std::string(510, 'x'));
    std::string plain(600, 'y');
    set_err(&conn, TDS_E_MALFORMED, plain.c_str());
    EXPECT_EQ(strlen(conn.err), 511u);
}

}  // namespace
