// The configuration document the command line hands the library: the
// --config file's members with the command line's values put in their place,
// and the password, which is kept apart and joins the text only for a call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "password.h"

namespace cli {

// The document under construction, without its password: the members of the
// --config file in their order (keys this program does not know pass through
// unchanged), with the command line's values put in their place.
struct config_doc {
    std::vector<std::pair<std::string, std::string>> members;  // key, raw JSON value

    // Replaces key's member (or adds it at the end) with a raw JSON value.
    void set_raw(const std::string &key, const std::string &raw);
    // The same with a text, quoted and escaped.
    void set_text(const std::string &key, const std::string &text);
};

// The document text for one library call, password included when it is set.
// Built in one allocation of the right size, so that no copy of the password
// is left in freed memory, and wiped when it goes away.
struct doc_text {
    std::string s;

    // access_token (may be empty) joins the text as the access_token member.
    doc_text(const config_doc &doc, const secret &password, const std::string &access_token = {});
    ~doc_text() { wipe(s); }
    doc_text(const doc_text &) = delete;
    doc_text &operator=(const doc_text &) = delete;
    const char *c_str() const { return s.c_str(); }
};

struct settings {
    config_doc doc;
    secret password;  // the one copy; cleared after the last login
    std::string host = "127.0.0.1", user;
    std::string port = "1433";  // for messages only
    std::vector<std::string> databases;
    std::string out;
    std::string backup_type = "full";  // the document's, for the folder mode's file names
    std::string access_token;  // --auth token: the one copy, wiped with the settings

    settings() = default;
    ~settings() { wipe(access_token); }
    settings(const settings &) = delete;
    settings &operator=(const settings &) = delete;
};

// Reads the --config file, applies the command line and finds the password:
// --password-file, else env_password (SQLKEEP_PASSWORD, already taken out of
// the environment), else "password" of the config file, else the prompt on a
// terminal. 0, or an exit status after printing why not.
int build_settings(const options &o, secret &env_password, settings &s);

}  // namespace cli
