// The JSON of BACKUP_OPTIONS and RESTORE_OPTIONS (s3_options.h): a small
// reader of its own, bounded in depth, that knows the one shape a server
// takes, {"s3": {"region": "..."}}, and tells a text that is no JSON from
// JSON with members the server does not know.
#include "s3_options.h"

#include <cctype>

#include "sim_text.h"

namespace tsrv {

using namespace simtext;

namespace {

constexpr int max_depth = 32;

// One JSON value: a string's text, an object's members; others only skipped.
struct member;
struct value {
    enum kind { string, object, other } k = other;
    std::string text;
    std::vector<member> members;  // a vector may hold a type completed later
};
struct member {
    std::string name;
    value v;
};

struct reader {
    const std::string &s;
    size_t i = 0;
    bool bad = false;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool fail() {
        bad = true;
        return false;
    }
    bool literal(const char *word) {
        size_t k = 0;
        for (; word[k]; k++)
            if (i + k >= s.size() || s[i + k] != word[k]) {
                i += k;
                return fail();
            }
        i += k;
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    void utf8(unsigned cp, std::string &out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool string(std::string &out) {
        i++;  // the opening quote
        while (i < s.size() && s[i] != '"') {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) return fail();
            if (c != '\\') {
                out += s[i++];
                continue;
            }
            if (++i >= s.size()) return fail();
            const char e = s[i++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    for (int k = 0; k < 4; k++, i++) {
                        const int h = i < s.size() ? hex(s[i]) : -1;
                        if (h < 0) return fail();
                        cp = cp * 16 + static_cast<unsigned>(h);
                    }
                    utf8(cp, out);
                    break;
                }
                default:
                    i--;
                    return fail();
            }
        }
        if (i >= s.size()) return fail();
        i++;
        return true;
    }
    bool number() {
        const size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        const size_t digits = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
        if (i == digits) return fail();
        if (i < s.size() && s[i] == '.') {
            const size_t f = ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
            if (i == f) return fail();
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            const size_t e = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
            if (i == e) return fail();
        }
        return i > start;
    }
    bool parse(value &v, int depth) {
        if (depth > max_depth) return fail();
        space();
        if (i >= s.size()) return fail();
        const char c = s[i];
        if (c == '"') {
            v.k = value::string;
            return string(v.text);
        }
        if (c == '{' || c == '[') {
            const bool obj = c == '{';
            const char close = obj ? '}' : ']';
            v.k = obj ? value::object : value::other;
            i++;
            space();
            if (i < s.size() && s[i] == close) {
                i++;
                return true;
            }
            for (;;) {
                value item;
                std::string key;
                if (obj) {
                    space();
                    if (i >= s.size() || s[i] != '"' || !string(key)) return fail();
                    space();
                    if (i >= s.size() || s[i] != ':') return fail();
                    i++;
                }
                if (!parse(item, depth + 1)) return false;
                if (obj) v.members.push_back(member{key, std::move(item)});
                space();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == close) {
                    i++;
                    return true;
                }
                return fail();
            }
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return number();
    }
};

std::vector<uint8_t> not_supported(const std::string &what) {
    return error(3032,
                 "One or more of the options (" + what +
                     ") are not supported for this statement. Review the documentation for "
                     "supported options.",
                 16, 1);
}

// A region as it may stand in a signature's scope: letters, digits, '-', '_', '.'.
bool plain_region(const std::string &r) {
    if (r.empty() || r.size() > 64) return false;
    for (char c : r)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

}  // namespace

std::vector<uint8_t> s3_options_region(const url_options &opts, const char *name, bool s3_devices,
                                       std::string &region) {
    region = "us-east-1";
    if (!opts.given) return {};
    if (!s3_devices) return not_supported(lower(name));
    reader r{opts.json};
    value top;
    const bool ok = r.parse(top, 0);
    r.space();
    if (!ok || r.i < opts.json.size()) {
        const std::string at = r.i < opts.json.size() ? std::string(1, opts.json[r.i]) : "";
        return error(13609,
                     "JSON text is not properly formatted. Unexpected character '" + at +
                         "' is found at position " + std::to_string(r.i) + ".",
                     16, 4);
    }
    if (top.k != value::object) return not_supported(lower(name));
    bool seen_s3 = false;
    for (const auto &m : top.members) {
        if (m.name != "s3" || seen_s3 || m.v.k != value::object)
            return not_supported(m.name);
        seen_s3 = true;
        bool seen_region = false;
        for (const auto &n : m.v.members) {
            if (n.name != "region" || seen_region || n.v.k != value::string ||
                !plain_region(n.v.text))
                return not_supported(n.name);
            seen_region = true;
            region = n.v.text;
        }
    }
    return {};
}

}  // namespace tsrv
