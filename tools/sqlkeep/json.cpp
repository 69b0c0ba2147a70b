// The command line's JSON: documents are read with nlohmann-json (the
// configuration file, the library's answers); the texts that go into the
// document this program builds are escaped here, so that the password is
// appended into memory reserved for it and never moved.
#include "json.h"

#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// Deeper nesting than this is refused: dump() walks a value recursively and
// a configuration file is no place for it.
constexpr int MAX_DEPTH = 64;

}  // namespace

bool json_parse(std::string_view text, json &out, std::string &err) {
    bool too_deep = false;
    auto depth_check = [&too_deep](int depth, json::parse_event_t, json &) {
        if (depth > MAX_DEPTH) too_deep = true;
        return !too_deep;
    };
    try {
        out = json::parse(text.begin(), text.end(), depth_check);
    } catch (const json::parse_error &e) {
        // "[json.exception.parse_error.101] parse error at line 1, ...": the
        // part after the bracket is for people.
        std::string what = e.what();
        size_t close = what.find("] ");
        err = close == std::string::npos ? what : what.substr(close + 2);
        out = json();
        return false;
    }
    if (too_deep) {
        err = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
        out = json();
        return false;
    }
    return true;
}

const json *member(const json &v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::string get_string(const json &v, std::string_view key, const std::string &def) {
    const json *m = member(v, key);
    return m && m->is_string() ? m->get<std::string>() : def;
}

long long get_int(const json &v, std::string_view key, long long def) {
    const json *m = member(v, key);
    if (m && m->is_number_integer()) return m->get<long long>();
    if (m && m->is_number_float()) return static_cast<long long>(m->get<double>());
    return def;
}

bool get_bool(const json &v, std::string_view key, bool def) {
    const json *m = member(v, key);
    return m && m->is_boolean() ? m->get<bool>() : def;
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
