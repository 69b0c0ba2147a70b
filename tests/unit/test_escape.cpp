// Bounds and byte rules of the JSON and T-SQL escapes, as tables, plus a
// sweep over every small capacity that checks the cut never breaks UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlkeep/escape.h"

namespace {

// Works on bytes, so a multi-byte character can be passed as s and comes out n times whole. A
// count of zero gives empty text.
std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// Runs json_escape on a buffer with 16 spare bytes behind the capacity, filled with '#', so that a
// write past the end shows up as a changed byte. The marker texts for capacity 0 are needed
// because no terminator may be written there and the buffer can't be read as a string.
std::string json(const std::string &src, size_t cap) {
    std::vector<char> out(cap + 16, '#');
    json_escape(src.c_str(), out.data(), cap);
    if (cap == 0) return out[0] == '#' ? "<untouched>" : "<written>";
    // Nothing past the capacity is touched.
    for (size_t i = cap; i < out.size(); i++) EXPECT_EQ(out[i], '#') << "write past the capacity";
    // Reading stops at the terminator, which json_escape has to place inside the capacity.
    return std::string(out.data());
}

struct JsonCase {
    std::string name;
    std::string src;
    size_t cap;
    std::string want;
};

TEST(JsonEscape, Table) {
    const std::string euro = "\xE2\x82\xAC";
    const std::vector<JsonCase> cases = {
        {"empty source", "", 16, ""},
        {"capacity 0 writes nothing", "abc", 0, "<untouched>"},
        {"capacity below 7 gives empty text", "abc", 6, ""},
        {"capacity 7 holds one letter", "ab", 7, "a"},
        {"plain text is cut at cap - 6", repeat("a", 300), 256, repeat("a", 250)},
        {"quote and backslash", "a\"b\\c", 32, "a\\\"b\\\\c"},
        {"cr tab lf", "\r\t\n", 32, "\\r\\t\\n"},
        {"other control bytes as u escapes", "\x1b\b\f\x01\x1f", 64, "\\u001b\\u0008\\u000c\\u0001\\u001f"},
        {"slash and 0x7f pass", "/\x7f", 32, "/\x7f"},
        {"a control byte with 8 bytes of room", "\x1bx", 8, "\\u001b"},
        {"an escape is never split", "ab\"", 8, "ab"},
        {"multi-byte characters pass", "M\xC3\xBCller " + euro + " \xF0\x9F\x98\x80", 64,
         "M\xC3\xBCller " + euro + " \xF0\x9F\x98\x80"},
        {"a character is never split at the cut", repeat("a", 249) + euro + euro, 256, repeat("a", 249) + euro},
        {"stray continuation byte", "a\x80z", 32, "a\\ufffdz"},
        {"bare lead byte at the end", "x\xC3", 32, "x\\ufffd"},
        {"lead byte before ASCII", "\xC3(", 32, "\\ufffd("},
        {"truncated three-byte sequence", "\xE2\x82", 32, "\\ufffd\\ufffd"},
        {"encoded surrogate", "\xED\xA0\x80", 32, "\\ufffd\\ufffd\\ufffd"},
        {"overlong slash", "\xC0\xAF", 32, "\\ufffd\\ufffd"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 64, "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"code-page byte of a VARCHAR cell", "Gr\xFC\xDF", 32, "Gr\\ufffd\\ufffd"},
    };
    for (const JsonCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json(c.src, c.cap), c.want);
    }
}

// Every capacity from 0 to 60 over mixed text: the result is well-formed
// UTF-8, shorter than the capacity, and a prefix of the uncut escape that
// ends on a whole escape or character.
TEST(JsonEscape, EveryCutIsAPrefixOnABoundary) {
    const std::vector<std::string> sources = {
        "a\"\\\x01\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xFFz\n",
        repeat("\xE2\x82\xAC", 20),
        repeat("\x1b\xC3", 10),
    };
    for (const std::string &src : sources) {
        // The longest of these sources escapes to 120 bytes, so 4096 gives the uncut text to
        // compare with.
        std::string full = json(src, 4096);
        for (size_t cap = 1; cap <= 60; cap++) {
            SCOPED_TRACE(cap);
            std::string cut = json(src, cap);
            // Strictly less, because the terminator needs a byte of the capacity too.
            EXPECT_LT(cut.size(), cap);
            EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
            EXPECT_TRUE(utf8_valid(cut.data(), cut.size()));
            // The next output unit of the uncut text starts right after the cut.
            if (cut.size() < full.size()) {
                unsigned char next = static_cast<unsigned char>(full[cut.size()]);
                // UTF-8 continuation bytes have the top bits 10. If the first dropped byte is one,
                // its lead byte was kept and the character was split.
                EXPECT_NE(next & 0xC0, 0x80) << "cut inside a character";
                if (!cut.empty() && cut.back() == '\\') {
                    size_t run = 0;
                    for (size_t i = cut.size(); i > 0 && cut[i - 1] == '\\'; i--) run++;
                    EXPECT_EQ(run % 2, 0u) << "cut inside an escape";
                }
            }
        }
    }
}

struct QuoteCase {
    std::string name;
    // Both escapes share this signature, so one table can drive them and each row picks its
    // function.
    void (*fn)(const char *, char *, size_t);
    std::string src;
    size_t cap;
    std::string want;
};

TEST(SqlEscape, Table) {
    // Here the reserve is 3 bytes, a doubled character and the terminator. With capacity 5,
    // "abcdef" stops after 3 letters because only 2 bytes remain, while "ab]]" still has 3 left
    // for the first doubled bracket.
    const std::vector<QuoteCase> cases = {
        {"bracket doubles ]", escape_bracket, "a]b", 16, "a]]b"},
        {"bracket leaves quotes", escape_bracket, "it's [x]", 32, "it's [x]]"},
        {"quote doubles '", escape_quote, "it's", 16, "it''s"},
        {"quote leaves brackets", escape_quote, "a]'b", 16, "a]''b"},
        {"a doubled character is never split", escape_bracket, "ab]]", 5, "ab]]"},
        {"the second doubled pair is dropped", escape_quote, "''''", 6, "''''"},
        {"plain text is cut at cap - 2", escape_quote, "abcdef", 5, "abc"},
        {"capacity 2 gives empty text", escape_bracket, "a", 2, ""},
        {"break-out attempt stays inside", escape_bracket, "x]; DROP DATABASE y; --", 64,
         "x]]; DROP DATABASE y; --"},
        {"literal break-out attempt stays inside", escape_quote, "a'; SHUTDOWN; --", 64, "a''; SHUTDOWN; --"},
    };
    for (const QuoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(c.cap + 8, '#');
        c.fn(c.src.c_str(), out.data(), c.cap);
        EXPECT_EQ(std::string(out.data()), c.want);
        for (size_t i = c.cap; i < out.size(); i++) EXPECT_EQ(out[i], '#');
    }
}

TEST(SqlEscape, LongestNameAndPathAreNeverCut) {
    std::string name = repeat("]", 384);
    std::string path = repeat("'", 1023);
    // The worst case doubles each character: 384 brackets become 768 bytes and 1023 quotes become
    // 2046. With the terminator that is 769 and 2047, just inside these sizes, so shrinking either
    // buffer by a few bytes would cut a name or path.
    std::vector<char> n(772), p(2048);
    escape_bracket(name.c_str(), n.data(), n.size());
    escape_quote(path.c_str(), p.data(), p.size());
    EXPECT_EQ(std::string(n.data()), repeat("]", 768));
    EXPECT_EQ(std::string(p.data()), repeat("'", 2046));
}

}  // namespace
