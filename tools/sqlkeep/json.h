// JSON in the command-line host: documents (the configuration file, the
// library's answers) are read with nlohmann-json; the texts that go into the
// configuration document it builds are escaped here. Not used by the library.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cli {

// Objects keep their members in document order: the --config file's
// members reach the library in the order they were written.
using json = nlohmann::ordered_json;

// Parses one JSON text (RFC 8259; white space around it allowed; at most 64
// levels of nesting). On failure returns false, leaves out null and sets err
// to the reason with its line and column. Never throws.
bool json_parse(std::string_view text, json &out, std::string &err);

// The member key of an object, or null when v is no object or has none.
const json *member(const json &v, std::string_view key);

// Readers of a member with a fallback for a missing or mistyped one.
std::string get_string(const json &v, std::string_view key, const std::string &def = "");
long long get_int(const json &v, std::string_view key, long long def = 0);
bool get_bool(const json &v, std::string_view key, bool def = false);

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
