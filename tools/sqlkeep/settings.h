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
    // The S3 secret key, kept apart like the password: the "s3" member's
    // text never holds it; it joins that member only in a doc_text, as its
    // secret_key. Cleared with the password once the last call has it.
    secret s3_secret;

    // Replaces key's member (or adds it at the end) with a raw JSON value.
    void set_raw(const std::string &key, const std::string &raw);
    // The same with a text, quoted and escaped.
    void set_text(const std::string &key, const std::string &text);
    // Whether key has a member whose value is not null.
    bool has(const std::string &key) const {
        for (const auto &[k, raw] : members)
            if (k == key) return raw != "null";
        return false;
    }
};

// The document text for one library call, password included when it is set
// (and the S3 secret key inside the s3 member when it is set). Built in one
// allocation of the right size, so that no copy of a secret is left in freed
// memory, and wiped when it goes away.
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
    bool port_given = false;    // by --port or the config file's "port": it wins over the host's forms
    std::vector<std::string> databases;
    std::string out;
    std::string backup_type = "full";  // the document's, for the folder mode's file names
    std::string database_list;         // --databases: chosen on the server before the run
    bool change_backup_type = false;
    std::string access_token;  // --auth token: the one copy, wiped with the settings

    settings() = default;
    ~settings() { wipe(access_token); }
    settings(const settings &) = delete;
    settings &operator=(const settings &) = delete;
};

// The server as messages name it: HOST:PORT ("db1:1433", "[::1]:1444"),
// with the port of HOST,PORT or of --port, or HOST\INSTANCE, whose port the
// SQL Server Browser gives.
std::string server_label(const settings &s);

// The keys the library's configuration document takes.
const std::vector<std::string> &library_keys();

// The number of single-character edits (insert, delete, replace, swap two
// neighbours) that turn a into b.
size_t edit_distance(const std::string &a, const std::string &b);

// The candidate fewest edits away from word (the first of equals).
std::string nearest(const std::string &word, const std::vector<std::string> &candidates);

// 0 when every {...} of a --file-name template is one of {database},
// {type}, {timestamp} and {stripe}; else EXIT_USAGE after naming the first
// other one and the nearest token.
int check_file_name(const std::string &tmpl, command_t cmd);

// Reads the --config file (refused with a key the library does not take,
// or with a password and group or other access to the file), applies the
// command line and finds the password:
// --password-file, else env_password (SQLKEEP_PASSWORD, already taken out of
// the environment), else "password" of the config file, else the prompt on a
// terminal. 0, or an exit status after printing why not.
int build_settings(const options &o, secret &env_password, settings &s);

}  // namespace cli
