// Strict UTF-8 + JSON validation for the host tests.
#include "json_check.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Checking runs in two stages: this function validates the bytes, then the parser walks the text
// by recursive descent and can copy non-ASCII bytes without looking at them again. json_problem
// reports the first fault of either stage, and json_members reuses the parser to collect the
// top-level members once the text has passed. Here *bad is set only on failure and gives the
// offset of the sequence's first byte, even when a later byte is the wrong one.
bool utf8_ok(const std::string &s, size_t *bad) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char b = p[i];
        size_t len;
        // Bounds for the second byte, narrowed below for four lead bytes. E0 and F0 would
        // otherwise admit overlong forms, ED the surrogates (ED A0 80 is U+D800), and F4 values
        // above U+10FFFF (F4 90 80 80 is U+110000).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            *bad = i;
            return false;
        }
        if (len > 1) {
            // The length test comes first, so a sequence cut off by the end of the text is refused
            // before its second byte is read.
            if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) {
                *bad = i;
                return false;
            }
            for (size_t k = 2; k < len; k++)
                if ((p[i + k] & 0xC0) != 0x80) {
                    *bad = i;
                    return false;
                }
        }
        i += len;
    }
    return true;
}

// A cursor over text it does not own, so the string must outlive the parser. On success a method
// leaves i just past what it consumed; on failure it returns false and the parse is over.
struct parser {
    const std::string &s;
    size_t i = 0;
    std::string err = "";

    // Keeps only the first message and its offset, and returns false so that callers can report
    // and leave in one statement.
    bool fail(const char *what) {
        if (err.empty()) err = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool lit(const char *w) {
        size_t n = std::char_traits<char>::length(w);
        // compare shortens the range at the end of the text, so "tru" simply differs from "true".
        // With "truex" the literal matches and the x is left for the caller to refuse.
        if (s.compare(i, n, w) != 0) return fail("bad literal");
        i += n;
        return true;
    }
    static int hexv(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static void put(std::string *o, unsigned cp) {
        if (cp < 0x80) *o += static_cast<char>(cp);
        else if (cp < 0x800) {
            *o += static_cast<char>(0xC0 | (cp >> 6));
            *o += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *o += static_cast<char>(0xE0 | (cp >> 12));
            *o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *o += static_cast<char>(0xF0 | (cp >> 18));
            *o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Appends the decoded contents to *out without clearing it, so callers pass an empty string.
    bool string(std::string *out) {
        if (i >= s.size() || s[i] != '"') return fail("expected string");
        i++;
        while (true) {
            if (i >= s.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20) return fail("raw control character in string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                i++;
                continue;
            }
            if (++i >= s.size()) return fail("unterminated escape");
            char e = s[i++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    // i already stands after the u here, so this makes sure all four digits exist
                    // before they are read.
                    if (i + 4 > s.size()) return fail("short \\u escape");
                    unsigned v = 0;
                    for (int k = 0; k < 4; k++) {
                        int h = hexv(s[i + k]);
                        if (h < 0) return fail("bad \\u escape");
                        v = v * 16 + static_cast<unsigned>(h);
                    }
                    i += 4;
                    put(out, v);
                    break;
                }
                default: return fail("bad escape");
            }
        }
    }
    // Checks the JSON number grammar and returns the spelling unconverted, so 1.50 stays "1.50".
    bool number(std::string *out) {
        size_t b = i;
        if (i < s.size() && s[i] == '-') i++;
        // A leading zero ends the integer part. In "01" only the 0 is consumed, and the caller
        // then refuses the 1 as unexpected text.
        if (i < s.size() && s[i] == '0') i++;
        else if (i < s.size() && s[i] >= '1' && s[i] <= '9')
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
        else
            return fail("bad number");
        if (i < s.size() && s[i] == '.') {
            i++;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("bad fraction");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("bad exponent");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
        }
        *out = s.substr(b, i - b);
        return true;
    }
    // Strings come back decoded, everything else as its exact source text, so the string "1" and
    // the number 1 look alike in *out. Leading whitespace is skipped, but trailing whitespace is
    // left to the caller.
    bool value(std::string *out, std::map<std::string, std::string> *members, int depth) {
        // Bounds the recursion: the outermost value has depth 0, so 64 arrays around a number pass
        // and 65 do not.
        if (depth > 64) return fail("too deep");
        ws();
        if (i >= s.size()) return fail("expected value");
        size_t b = i;
        char c = s[i];
        bool ok;
        if (c == '{') {
            i++;
            ws();
            // The empty object is handled only here, before the loop. After a comma a key is
            // required, so {"a":1,} fails with "expected string".
            if (i < s.size() && s[i] == '}') {
                i++;
            } else {
                while (true) {
                    ws();
                    std::string key, v;
                    if (!string(&key)) return false;
                    ws();
                    if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                    i++;
                    // Nested values get no map, so a key inside an inner object never mixes with
                    // the outer members.
                    if (!value(&v, nullptr, depth + 1)) return false;
                    // When a key is repeated, the last value wins.
                    if (members != nullptr) (*members)[key] = v;
                    ws();
                    if (i < s.size() && s[i] == ',') {
                        i++;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        i++;
                        break;
                    }
                    return fail("expected ',' or '}'");
                }
            }
            *out = s.substr(b, i - b);
            return true;
        }
        if (c == '[') {
            i++;
            ws();
            if (i < s.size() && s[i] == ']') {
                i++;
            } else {
                while (true) {
                    std::string v;
                    // After a comma this needs another value, so [1,] fails: the bracket reaches
                    // number() and is reported as "bad number".
                    if (!value(&v, nullptr, depth + 1)) return false;
                    ws();
                    if (i < s.size() && s[i] == ',') {
                        i++;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        i++;
                        break;
                    }
                    return fail("expected ',' or ']'");
                }
            }
            *out = s.substr(b, i - b);
            return true;
        }
        if (c == '"') return string(out);
        if (c == 't') ok = lit("true");
        else if (c == 'f') ok = lit("false");
        else if (c == 'n') ok = lit("null");
        else return number(out);
        if (ok) *out = s.substr(b, i - b);
        return ok;
    }
};

}  // namespace

// An empty result means the text is valid.
std::string json_problem(const std::string &text) {
    size_t bad = 0;
    if (!utf8_ok(text, &bad)) return "invalid UTF-8 at byte " + std::to_string(bad);
    parser p{text};
    std::string v;
    if (!p.value(&v, nullptr, 0)) return p.err;
    p.ws();
    // value() stops at the end of the first value, so leftovers have to be caught here. For
    // {"a":1} x it stops at 7, ws() moves to 8, and byte 8 is reported.
    if (p.i != text.size()) return "text after the value at byte " + std::to_string(p.i);
    return "";
}

// {"ok":false,"error":"x"} gives ok as "false" and error as "x". Invalid text, a value that is not
// an object and an empty object all give an empty map.
std::map<std::string, std::string> json_members(const std::string &text) {
    std::map<std::string, std::string> m;
    if (!json_problem(text).empty()) return {};
    parser p{text};
    std::string v;
    p.ws();
    if (p.i >= text.size() || text[p.i] != '{') return {};
    // The result can be ignored because the same text has just passed the full check.
    p.value(&v, &m, 0);
    return m;
}

// A second opinion from Python's json module, which is looser in places: it accepts NaN, for
// example, which the parser above refuses. False can also mean that the temporary file or python3
// was unavailable.
bool python_accepts(const std::string &text) {
    char path[] = "/tmp/sqlkeep-json-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // The text goes in through standard input, so none of it needs shell quoting. The explicit
    // decode makes Python insist on UTF-8, and an exception in either step ends it with a nonzero
    // status.
    std::string cmd = std::string("python3 -c 'import sys,json; json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))' < ") +
                      path + " 2>/dev/null";
    // After a short write the command is not run, since Python would be judging a truncated text.
    int rc = wrote ? system(cmd.c_str()) : -1;
    unlink(path);
    return rc == 0;
}
