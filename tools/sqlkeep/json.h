// A small JSON reader and writer for the command-line host: it reads the
// configuration file and the library's answers, and escapes the texts that
// go into the configuration document it builds. Not used by the library.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct json_member;

struct json_value {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v };
    kind_t kind = null_v;
    bool boolean = false;
    double number = 0;
    std::string text;  // string_v: the value with escapes undone; number_v: as written
    std::vector<json_value> items;                             // array_v
    std::vector<json_member> members;  // object_v, in document order
    std::string raw;  // the exact source text of this value

    // The last member named key of an object (JSON's "later wins"), or null.
    const json_value *get(std::string_view key) const;
    // Convenience readers with a fallback for a missing or mistyped member.
    std::string get_string(std::string_view key, const std::string &def = "") const;
    long long get_int(std::string_view key, long long def = 0) const;
    bool get_bool(std::string_view key, bool def = false) const;
};

struct json_member {
    std::string first;  // the name
    json_value second;  // the value
};

// Parses one JSON text (RFC 8259; white space around it allowed). On failure
// returns false and sets err to the reason with its byte offset.
bool json_parse(std::string_view text, json_value &out, std::string &err);

// The text as the body of a JSON string literal: quote, backslash and control
// characters escaped, everything else (UTF-8 included) kept as it is.
std::string json_escape(std::string_view s);

// The same appended to out, and the number of bytes it appends: with that
// much reserved beforehand, out never moves (no copy left behind in freed
// memory, for texts such as a password).
void json_escape_append(std::string &out, std::string_view s);
size_t json_escaped_size(std::string_view s);

// The text as a complete JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace cli
