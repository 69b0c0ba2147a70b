// Helpers that the simulation's statement handlers share: case-insensitive
// comparison as the default collation does it, the error answers a real
// server gives, and a cursor over a statement's T-SQL tokens. Internal to
// sim/; builds bytes and plans only.
#pragma once

#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim.h"
#include "tds_server.h"

namespace tsrv::simtext {

inline std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline bool iequals(const std::string &a, const std::string &b) { return lower(a) == lower(b); }

// One ERROR (or several) followed by DONE(DONE_ERROR), in one message.
inline plan errors(std::initializer_list<std::vector<uint8_t>> tokens) {
    std::vector<uint8_t> b;
    for (const auto &t : tokens) b.insert(b.end(), t.begin(), t.end());
    auto d = done(DONE_ERROR);
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

// 102, class 15: what the parser cannot read.
inline std::vector<uint8_t> syntax_error(const std::string &near) {
    return error(102, "Incorrect syntax near '" + near + "'.", 15, 1);
}

// A cursor over the tokens of one statement (the last token is of kind end).
struct cursor {
    const std::vector<tsql_token> &t;
    size_t i = 0;

    const tsql_token &cur() const { return t[i]; }
    bool at_end() const { return t[i].k == tsql_token::end; }
    bool word(const char *w) {
        if (t[i].k == tsql_token::word && iequals(t[i].text, w)) return ++i, true;
        return false;
    }
    bool punct(char c) {
        if (t[i].k == tsql_token::punct && t[i].text.size() == 1 && t[i].text[0] == c)
            return ++i, true;
        return false;
    }
    bool string(std::string &out) {
        if (t[i].k != tsql_token::string) return false;
        out = t[i++].text;
        return true;
    }
    // A whole number of at most nine digits.
    bool number(long &out) {
        const std::string &x = t[i].text;
        if (t[i].k != tsql_token::number || x.find('.') != std::string::npos || x.size() > 9)
            return false;
        out = std::stol(t[i++].text);
        return true;
    }
    bool name(std::string &out) {
        if (t[i].k != tsql_token::quoted_ident && t[i].k != tsql_token::word) return false;
        out = t[i++].text;
        return true;
    }
    // The text a real server quotes in "Incorrect syntax near '...'.": the
    // offending token, or the last one when the statement ended early.
    std::string near() const {
        if (!at_end()) return t[i].text;
        return i > 0 ? t[i - 1].text : std::string();
    }
};

// The devices after TO or FROM: DISK = 'path' or URL = 'url', comma
// separated, all of one kind. False (with the cursor on the token to
// complain about) when the list is malformed.
inline bool read_devices(cursor &c, std::vector<std::string> &devices, bool &url) {
    do {
        bool is_url = c.word("URL");
        if (!is_url && !c.word("DISK")) return false;
        if (!devices.empty() && is_url != url) return false;
        url = is_url;
        std::string path;
        if (!c.punct('=') || !c.string(path)) return false;
        devices.push_back(path);
        // A comma followed by WITH ends nothing: only a device follows a comma here.
    } while (c.cur().k == tsql_token::punct && c.cur().text == "," && c.i + 1 < c.t.size() &&
             c.t[c.i + 1].k == tsql_token::word &&
             (iequals(c.t[c.i + 1].text, "DISK") || iequals(c.t[c.i + 1].text, "URL")) && c.punct(','));
    return true;
}

}  // namespace tsrv::simtext
