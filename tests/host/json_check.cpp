// Strict UTF-8 + JSON validation for the host tests, on nlohmann-json.
#include "json_check.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// nlohmann-json's strict parse: RFC 8259 with nothing after the value, and
// well-formed UTF-8 in every string (no cut characters, encoded surrogates
// or overlong forms; a byte above 0x7F outside a string is a syntax error).
// Empty when text is valid, else the parser's reason.
std::string parse(const std::string &text, nlohmann::json *out) {
    try {
        nlohmann::json v = nlohmann::json::parse(text);
        if (out != nullptr) *out = std::move(v);
        return "";
    } catch (const nlohmann::json::parse_error &e) {
        return e.what();
    }
}

}  // namespace

std::string json_problem(const std::string &text) { return parse(text, nullptr); }

std::map<std::string, std::string> json_members(const std::string &text) {
    nlohmann::json v;
    if (!parse(text, &v).empty() || !v.is_object()) return {};
    std::map<std::string, std::string> m;
    for (const auto &[key, value] : v.items()) m[key] = value.is_string() ? value.get<std::string>() : value.dump();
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
