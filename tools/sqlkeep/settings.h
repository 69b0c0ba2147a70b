// The configuration document the command line hands the library: the
// --config file's members with the command line's values put in their place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "args.h"

namespace cli {

// The document under construction: the members of the --config file in
// their order (keys this program does not know pass through unchanged),
// with the command line's values put in their place.
struct config_doc {
    std::vector<std::pair<std::string, std::string>> members;  // key, raw JSON value

    // Replaces key's member (or adds it at the end) with a raw JSON value.
    void set_raw(const std::string &key, const std::string &raw);
    // The same with a text, quoted and escaped.
    void set_text(const std::string &key, const std::string &text);
    // The whole document.
    std::string text() const;
};

struct settings {
    config_doc doc;
    std::string host = "127.0.0.1", user;
    std::string port = "1433";  // for messages only
    std::vector<std::string> databases;
    std::string out;
    std::string backup_type = "full";  // the document's, for the folder mode's file names
};

// Reads the --config file, applies the command line and finds the password.
// 0, or an exit status after printing why not.
int build_settings(const options &o, settings &s);

}  // namespace cli
