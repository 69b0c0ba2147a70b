// The configuration document: read from the --config file, overridden by
// the command line, completed with the password for each call.
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "json.h"

namespace cli {

namespace {

constexpr const char *PASSWORD_KEY = "password";
constexpr const char *TOKEN_KEY = "access_token";
constexpr size_t TOKEN_CAP = 12288;  // the library's limit

// Reads the access token (its first line) into out, reserved first so that
// no copy is left behind; false with why in err.
bool read_token(const std::string &path, std::string &out, std::string &err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read access token file '" + path + "': " + strerror(errno);
        return false;
    }
    out.reserve(TOKEN_CAP + 1);
    char ch;
    while (in.get(ch) && ch != '\n' && ch != '\r') {
        if (out.size() == TOKEN_CAP) {
            wipe(out);
            out.clear();
            err = "the access token in '" + path + "' is too long";
            return false;
        }
        out += ch;
    }
    return true;
}

// Takes SQLKEEP_ACCESS_TOKEN out of the environment into out (reserved
// first); false when it is not set.
bool take_env_token(std::string &out) {
    char *value = getenv("SQLKEEP_ACCESS_TOKEN");
    if (value == nullptr) return false;
    size_t n = strlen(value);
    out.reserve(n + 1);
    out.assign(value, n);
    explicit_bzero(value, n);
    unsetenv("SQLKEEP_ACCESS_TOKEN");
    return true;
}

}  // namespace

void config_doc::set_raw(const std::string &key, const std::string &raw) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto &m : members)
        if (m.first != key) kept.push_back(m);
    kept.emplace_back(key, raw);
    members.swap(kept);
}

void config_doc::set_text(const std::string &key, const std::string &text) { set_raw(key, json_quote(text)); }

doc_text::doc_text(const config_doc &doc, const secret &password, const std::string &access_token) {
    std::vector<std::string> keys;
    size_t size = 2;  // { }
    for (const auto &m : doc.members) {
        keys.push_back(json_quote(m.first));
        size += keys.back().size() + 1 + m.second.size() + 1;
    }
    const std::string_view pw(password.text, password.len);
    if (password.set) size += strlen(PASSWORD_KEY) + 6 + json_escaped_size(pw);  // "password":"" and a comma
    if (!access_token.empty()) size += strlen(TOKEN_KEY) + 6 + json_escaped_size(access_token);
    s.reserve(size);  // every append below stays within it: the password is never moved
    s += '{';
    for (size_t i = 0; i < doc.members.size(); i++) {
        if (i) s += ',';
        s += keys[i];
        s += ':';
        s += doc.members[i].second;
    }
    if (password.set) {
        if (!doc.members.empty()) s += ',';
        s += '"';
        s += PASSWORD_KEY;
        s += "\":\"";
        json_escape_append(s, pw);
        s += '"';
    }
    if (!access_token.empty()) {
        if (s.size() > 1) s += ',';
        s += '"';
        s += TOKEN_KEY;
        s += "\":\"";
        json_escape_append(s, access_token);
        s += '"';
    }
    s += '}';
}

int build_settings(const options &o, secret &env_password, settings &s) {
    json file = json::object();
    bool file_password = false;  // the file has a password that is not a text (passed on as it is)
    if (!o.config.empty()) {
        std::ifstream in(o.config, std::ios::binary);
        if (!in) return usage_error("cannot read config file '" + o.config + "': " + strerror(errno), o.cmd);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string err;
        bool parsed = json_parse(text, file, err);
        wipe(text);
        if (!parsed) return usage_error("config file '" + o.config + "' is not valid JSON: " + err, o.cmd);
        if (!file.is_object()) return usage_error("config file '" + o.config + "' must hold a JSON object", o.cmd);
        for (auto &[key, value] : file.items()) {
            if (key == PASSWORD_KEY && value.is_string()) {
                std::string &pw = value.get_ref<std::string &>();
                // Kept apart from the document.
                if (!s.password.assign(pw.data(), pw.size()))
                    return usage_error("the password in config file '" + o.config + "' is too long", o.cmd);
                wipe(pw);
                continue;
            }
            if (key == PASSWORD_KEY) file_password = true;
            s.doc.set_raw(key, value.dump());
        }
    }
    s.host = get_string(file, "host", s.host);
    if (const json *p = member(file, "port"); p && p->is_number()) s.port = p->dump();
    else if (p && p->is_string()) s.port = p->get<std::string>();
    s.user = get_string(file, "user");
    if (std::string db = get_string(file, "database"); !db.empty()) s.databases.push_back(db);
    s.out = get_string(file, "out_path");

    if (o.host) {
        s.host = *o.host;
        s.doc.set_text("host", s.host);
    }
    if (o.port) {
        s.port = std::to_string(*o.port);
        s.doc.set_raw("port", s.port);
    }
    if (o.user) {
        s.user = *o.user;
        s.doc.set_text("user", s.user);
    }
    if (o.login_timeout) s.doc.set_raw("login_timeout", std::to_string(*o.login_timeout));
    if (o.encrypt) s.doc.set_text("encrypt", *o.encrypt);
    if (o.trust_server_certificate) s.doc.set_raw("trust_server_certificate", "true");
    if (o.ca_file) s.doc.set_text("ca_file", *o.ca_file);
    if (o.cert_name) s.doc.set_text("host_name_in_certificate", *o.cert_name);
    if (o.cancel_timeout) s.doc.set_raw("cancel_timeout", std::to_string(*o.cancel_timeout));
    if (!o.databases.empty()) s.databases = o.databases;
    if (o.out) s.out = *o.out;
    if (o.no_compression) s.doc.set_raw("compression", "false");
    for (const auto &[key, value] : o.backup_values) s.doc.set_raw(key, value);
    s.backup_type = get_string(file, "backup_type", "full");
    for (const auto &[key, value] : o.backup_values) {
        json t;
        std::string err;
        if (key == "backup_type" && json_parse(value, t, err) && t.is_string()) s.backup_type = t.get<std::string>();
    }

    if (o.auth) s.doc.set_text("authentication", *o.auth);
    if (o.spn) s.doc.set_text("spn", *o.spn);
    const std::string auth = o.auth ? *o.auth : get_string(file, "authentication", "sql");
    if (auth == "access_token") {
        std::string err;
        if (o.access_token_file) {
            if (!read_token(*o.access_token_file, s.access_token, err)) return usage_error(err, o.cmd);
        } else if (!take_env_token(s.access_token) && get_string(file, TOKEN_KEY).empty()) {
            return usage_error("no access token: --access-token-file FILE or SQLKEEP_ACCESS_TOKEN", o.cmd);
        }
        if (!s.access_token.empty())
            s.doc.members.erase(std::remove_if(s.doc.members.begin(), s.doc.members.end(),
                                               [](const auto &m) { return m.first == TOKEN_KEY; }),
                                s.doc.members.end());
    }
    // A SQL login needs a user; a Windows login without one uses the
    // process's own Kerberos credentials and needs no password; a token
    // login needs neither.
    if (auth == "sql" && s.user.empty())
        return usage_error("a login is required: --user NAME, or \"user\" in the config file", o.cmd);
    const bool wants_password = auth != "access_token" && !s.user.empty();
    if (o.cmd == CMD_BACKUP) {
        if (s.databases.empty())
            return usage_error("no database to back up: --database DB, or \"database\" in the config file", o.cmd);
        if (s.out.empty())
            return usage_error("no backup path: --out PATH, or \"out_path\" in the config file", o.cmd);
        if (o.stripes > 1 && !o.file_name.empty() && o.file_name.find("{stripe}") == std::string::npos)
            return usage_error("--file-name needs {stripe} with --stripes: the stripes would share one file", o.cmd);
    }

    if (o.password_file) {
        std::string err;
        if (!read_password_file(*o.password_file, s.password, err)) return usage_error(err, o.cmd);
    } else if (env_password.set) {
        s.password.assign(env_password.text, env_password.len);
    } else if (!s.password.set && !file_password && wants_password) {
        int typed = prompt_password(s.user + "@" + s.host + ":" + s.port, s.password);
        if (typed < 0) return usage_error("the password typed is too long", o.cmd);
        if (typed == 0) return usage_error("no password: set SQLKEEP_PASSWORD or use --password-file", o.cmd);
    }
    env_password.clear();
    if (s.password.set) s.doc.members.erase(std::remove_if(s.doc.members.begin(), s.doc.members.end(),
                                                           [](const auto &m) { return m.first == PASSWORD_KEY; }),
                                            s.doc.members.end());
    return 0;
}

}  // namespace cli
