// The configuration document: read from the --config file, overridden by
// the command line, completed with the password.
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "json.h"
#include "password.h"

namespace cli {

void config_doc::set_raw(const std::string &key, const std::string &raw) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto &m : members)
        if (m.first != key) kept.push_back(m);
    kept.emplace_back(key, raw);
    members.swap(kept);
}

void config_doc::set_text(const std::string &key, const std::string &text) { set_raw(key, json_quote(text)); }

std::string config_doc::text() const {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); i++) {
        if (i) out += ',';
        out += json_quote(members[i].first) + ":" + members[i].second;
    }
    return out + "}";
}

int build_settings(const options &o, settings &s) {
    json_value file;
    if (!o.config.empty()) {
        std::ifstream in(o.config, std::ios::binary);
        if (!in) return usage_error("cannot read config file '" + o.config + "': " + strerror(errno), o.cmd);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string err;
        if (!json_parse(text, file, err))
            return usage_error("config file '" + o.config + "' is not valid JSON: " + err, o.cmd);
        if (file.kind != json_value::object_v)
            return usage_error("config file '" + o.config + "' must hold a JSON object", o.cmd);
        for (const auto &m : file.members) s.doc.set_raw(m.first, m.second.raw);
    }
    s.host = file.get_string("host", s.host);
    if (const json_value *p = file.get("port"); p && (p->kind == json_value::number_v || p->kind == json_value::string_v))
        s.port = p->text;
    s.user = file.get_string("user");
    if (std::string db = file.get_string("database"); !db.empty()) s.databases.push_back(db);
    s.out = file.get_string("out_path");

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
    if (o.cancel_timeout) s.doc.set_raw("cancel_timeout", std::to_string(*o.cancel_timeout));
    if (!o.databases.empty()) s.databases = o.databases;
    if (o.out) s.out = *o.out;
    if (o.no_compression) s.doc.set_raw("compression", "false");
    for (const auto &[key, json] : o.backup_values) s.doc.set_raw(key, json);
    s.backup_type = file.get_string("backup_type", "full");
    for (const auto &[key, json] : o.backup_values) {
        json_value t;
        std::string err;
        if (key == "backup_type" && json_parse(json, t, err)) s.backup_type = t.text;
    }

    if (s.user.empty()) return usage_error("a login is required: --user NAME, or \"user\" in the config file", o.cmd);
    if (o.cmd == CMD_BACKUP) {
        if (s.databases.empty())
            return usage_error("no database to back up: --database DB, or \"database\" in the config file", o.cmd);
        if (s.out.empty())
            return usage_error("no backup path: --out PATH, or \"out_path\" in the config file", o.cmd);
        if (o.stripes > 1 && !o.file_name.empty() && o.file_name.find("{stripe}") == std::string::npos)
            return usage_error("--file-name needs {stripe} with --stripes: the stripes would share one file", o.cmd);
    }

    const char *env_pw = getenv("SQLKEEP_PASSWORD");
    if (env_pw) {
        s.doc.set_text("password", env_pw);
    } else if (!file.get("password")) {
        if (auto pw = prompt_password(s.user + "@" + s.host + ":" + s.port)) s.doc.set_text("password", *pw);
    }
    return 0;
}

}  // namespace cli
