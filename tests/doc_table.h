// The table of failure codes in docs/configuration.md, read as the tests'
// reference: | `code` | `kind` | exit | failures |. Tests check the code
// against the documented table, not against a copy of it.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct doc_code_row {
    std::string kind;
    int exit;
};

// The cells of a Markdown table row ("| a | b |" gives a, b); empty for any
// other line.
inline std::vector<std::string> doc_cells(const std::string &line) {
    std::vector<std::string> out;
    size_t p = line.find_first_not_of(' ');
    if (p == std::string::npos || line[p] != '|') return out;
    for (size_t q; (q = line.find('|', p + 1)) != std::string::npos; p = q) {
        std::string c = line.substr(p + 1, q - p - 1);
        size_t a = c.find_first_not_of(' '), b = c.find_last_not_of(' ');
        out.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
    }
    return out;
}

inline bool doc_is_number(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A cell `name` of lower-case letters and underscores: the name, else "".
inline std::string doc_code_cell(const std::string &c) {
    if (c.size() < 3 || c.front() != '`' || c.back() != '`') return "";
    std::string n = c.substr(1, c.size() - 2);
    return n.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos ? n : "";
}

inline std::string doc_text(const char *name) {
    std::ifstream in(std::string(SQLKEEP_SOURCE_DIR) + "/docs/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every row of the table of codes: name → kind and exit status.
inline std::map<std::string, doc_code_row> documented_codes() {
    std::map<std::string, doc_code_row> rows;
    std::istringstream text(doc_text("configuration.md"));
    for (std::string line; std::getline(text, line);) {
        if (line.empty() || line[0] != '|') continue;
        auto c = doc_cells(line);
        if (c.size() < 3) continue;
        std::string name = doc_code_cell(c[0]), kind = doc_code_cell(c[1]);
        if (!name.empty() && !kind.empty() && doc_is_number(c[2])) rows[name] = {kind, std::stoi(c[2])};
    }
    return rows;
}
