// Recursive-descent JSON reader over a string_view; nesting is bounded so a
// hostile configuration file cannot exhaust the stack.
#include "json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// The outermost value has depth 0 and depth 64 is still read, so 65 arrays inside each other parse
// and a 66th fails.
constexpr int MAX_DEPTH = 64;

// One pass over s with i as the shared position: each method starts at i and, on success, leaves
// it just past what it read. A false return is passed straight up to json_parse, so nothing reads
// on after an error.
struct reader {
    std::string_view s;
    size_t i = 0;
    std::string err;

    bool fail(const char *what) {
        // Only the first reason is kept, with the offset where i stood at that moment. The
        // constant false lets callers write "return fail(...)".
        if (err.empty()) err = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    void skip_ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool literal(std::string_view word) {
        if (s.substr(i, word.size()) != word) return fail("unexpected character");
        i += word.size();
        return true;
    }
    // Writes one to four bytes by the size of cp: U+00E9 becomes C3 A9. Surrogates must be paired
    // or refused by the caller, as they are not checked here.
    static void put_utf8(uint32_t cp, std::string &out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(uint32_t &v) {
        // Every caller keeps i at or below s.size(), so the unsigned subtraction cannot wrap.
        if (s.size() - i < 4) return fail("short \\u escape");
        v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    // Expects i on the opening quote, which the callers have checked, and appends to out, so out
    // must come in empty. Bytes from 0x80 up are copied as they are.
    bool string(std::string &out) {
        i++;  // opening quote
        while (true) {
            if (i >= s.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                i++;
                continue;
            }
            if (++i >= s.size()) return fail("unterminated string");
            char e = s[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo = 0;
                    if (s.substr(i, 2) != "\\u") return fail("lone surrogate");
                    i += 2;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone surrogate");
                }
                put_utf8(cp, out);
                break;
            }
            // i is already past the escape letter; stepping back makes the reported offset point
            // at it.
            default: i--; return fail("bad escape");
            }
        }
    }
    bool number(json_value &v) {
        size_t b = i;
        if (i < s.size() && s[i] == '-') i++;
        auto digits = [&] {
            size_t d = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
            return i > d;
        };
        // A leading zero stands alone: for "01" the number ends after the 0, and the leftover 1 is
        // then refused by whoever called, as trailing text or a missing comma.
        if (i < s.size() && s[i] == '0') i++;
        else if (!digits()) return fail("bad number");
        if (i < s.size() && s[i] == '.') {
            i++;
            if (!digits()) return fail("bad number");
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            if (!digits()) return fail("bad number");
        }
        v.kind = json_value::number_v;
        // The copy also supplies the terminating null that strtod needs, which a string_view does
        // not promise.
        v.text = std::string(s.substr(b, i - b));
        v.number = strtod(v.text.c_str(), nullptr);
        return true;
    }
    // Expects a fresh v: "false" and "null" rely on the defaults for the fields they do not set.
    // Dispatch is by first character, and whatever starts no other kind is tried as a number, so
    // "[1,]" fails with "bad number".
    bool value(json_value &v, int depth) {
        if (depth > MAX_DEPTH) return fail("nesting too deep");
        skip_ws();
        if (i >= s.size()) return fail("unexpected end");
        size_t b = i;
        bool ok;
        switch (s[i]) {
        case '{': ok = object(v, depth); break;
        case '[': ok = array(v, depth); break;
        case '"':
            v.kind = json_value::string_v;
            ok = string(v.text);
            break;
        case 't':
            v.kind = json_value::bool_v;
            v.boolean = true;
            ok = literal("true");
            break;
        case 'f':
            v.kind = json_value::bool_v;
            ok = literal("false");
            break;
        case 'n': ok = literal("null"); break;
        default: ok = number(v); break;
        }
        // b was taken after the white space was skipped, so raw begins and ends exactly with the
        // value. Containers hold their whole source text, and their children hold their own parts
        // of it again.
        if (ok) v.raw = std::string(s.substr(b, i - b));
        return ok;
    }
    bool object(json_value &v, int depth) {
        v.kind = json_value::object_v;
        i++;
        skip_ws();
        if (i < s.size() && s[i] == '}') {
            i++;
            return true;
        }
        while (true) {
            skip_ws();
            if (i >= s.size() || s[i] != '"') return fail("expected a member name");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (i >= s.size() || s[i] != ':') return fail("expected ':'");
            i++;
            json_value member;
            // Only here and in array does the depth grow, one for each container entered.
            if (!value(member, depth + 1)) return false;
            // Duplicate names are all kept, in order; get decides which one counts.
            v.members.push_back(json_member{std::move(key), std::move(member)});
            skip_ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }
    bool array(json_value &v, int depth) {
        v.kind = json_value::array_v;
        i++;
        skip_ws();
        if (i < s.size() && s[i] == ']') {
            i++;
            return true;
        }
        while (true) {
            json_value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skip_ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }
};

}  // namespace

// Walks the whole list so that a later duplicate replaces an earlier match. Values that are not
// objects have no members and give null. The pointer refers into this value and is good only while
// it lives unchanged.
const json_value *json_value::get(std::string_view key) const {
    const json_value *found = nullptr;
    for (const auto &m : members)
        if (m.first == key) found = &m.second;
    return found;
}

std::string json_value::get_string(std::string_view key, const std::string &def) const {
    const json_value *v = get(key);
    return v && v->kind == string_v ? v->text : def;
}

long long json_value::get_int(std::string_view key, long long def) const {
    const json_value *v = get(key);
    // Reads the written digits instead of the double, so large integers such as 9007199254740993
    // stay exact. Reading stops at a decimal point: 12.9 gives 12.
    return v && v->kind == number_v ? strtoll(v->text.c_str(), nullptr, 10) : def;
}

bool json_value::get_bool(std::string_view key, bool def) const {
    const json_value *v = get(key);
    return v && v->kind == bool_v ? v->boolean : def;
}

bool json_parse(std::string_view text, json_value &out, std::string &err) {
    reader r;
    r.s = text;
    // Clears what an earlier parse left, as the reader appends to the text, items and members it
    // is given. After a failure out may be partly filled.
    out = json_value{};
    if (!r.value(out, 0)) {
        err = r.err;
        return false;
    }
    r.skip_ws();
    // A complete value must be followed by nothing but white space, so "{} x" is refused here.
    if (r.i != text.size()) {
        r.fail("trailing text");
        err = r.err;
        return false;
    }
    return true;
}

namespace {

// The escape of c, or null when c stands for itself.
const char *escape_of(unsigned char c, char (&buf)[8]) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: break;
    }
    if (c >= 0x20) return nullptr;
    snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
}

}  // namespace

void json_escape_append(std::string &out, std::string_view s) {
    for (char ch : s) {
        char buf[8];
        const char *e = escape_of(static_cast<unsigned char>(ch), buf);
        if (e != nullptr) out += e;
        else out += ch;
    }
}

// Uses the same escape_of as json_escape_append, so the two agree byte for byte; a new escape
// belongs there. For a, quote, b, line feed the size is 1 + 2 + 1 + 2 = 6.
size_t json_escaped_size(std::string_view s) {
    size_t n = 0;
    for (char ch : s) {
        char buf[8];
        const char *e = escape_of(static_cast<unsigned char>(ch), buf);
        n += e != nullptr ? strlen(e) : 1;
    }
    return n;
}

std::string json_escape(std::string_view s) {
    std::string out;
    // Room for a few escapes only; with more, out grows and may move. Callers that must avoid this
    // reserve json_escaped_size and append.
    out.reserve(s.size() + 8);
    json_escape_append(out, s);
    return out;
}

std::string json_quote(std::string_view s) { return "\"" + json_escape(s) + "\""; }

}  // namespace cli
