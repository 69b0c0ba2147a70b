// The configuration document: read from the --config file, overridden by
// the command line, completed with the password for each call.
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "json.h"
#include "sqlkeep/options.h"
#include "sqlkeep/restore_keys.h"

namespace cli {

namespace {

constexpr const char *PASSWORD_KEY = "password";
constexpr const char *TOKEN_KEY = "access_token";
constexpr const char *S3_SECRET_KEY = "secret_key";  // in the s3 member
constexpr size_t TOKEN_CAP = 12288;  // the library's limit

// Reads the access token (its first line) into out, reserved first so that
// no copy is left behind; false with why in err.
bool read_token(const std::string &path, std::string &out, std::string &err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read access token file '" + path + "': " + strerror(errno);
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        err = "access token file '" + path + "' has group or other access; it must be readable by its owner only "
              "(chmod 600)";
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

// Takes the environment variable name out of the environment into out
// (reserved first, so no copy of the secret is left behind in a freed
// buffer): the value is wiped and the variable unset, so neither
// /proc/PID/environ nor a child process shows it. False when it is not set.
bool take_env_secret(const char *name, std::string &out) {
    char *value = getenv(name);
    if (value == nullptr) return false;
    size_t n = strlen(value);
    out.reserve(n + 1);
    out.assign(value, n);
    explicit_bzero(value, n);
    unsetenv(name);
    return true;
}

// Takes SQLKEEP_ACCESS_TOKEN out of the environment into out; false when it
// is not set.
bool take_env_token(std::string &out) { return take_env_secret("SQLKEEP_ACCESS_TOKEN", out); }

// The keys of the configuration document besides the backup option table's
// (sqlkeep/options.h): a key the library takes is one row here or there.
constexpr const char *CONNECTION_KEYS[] = {
    "host", "port", "user", "password", "database", "login_timeout", "query_timeout", "cancel_timeout",
    "encrypt", "trust_server_certificate", "ca_file", "host_name_in_certificate", "trace", "authentication",
    "spn", "realm", "access_token", "s3",
};

const std::vector<std::string> &known_keys() {
    static std::vector<std::string> keys;
    if (keys.empty()) {
        keys.assign(std::begin(CONNECTION_KEYS), std::end(CONNECTION_KEYS));
        keys.insert(keys.end(), std::begin(RESTORE_KEYS), std::end(RESTORE_KEYS));
        for (const backup_option &o : BACKUP_OPTIONS) keys.emplace_back(o.key);
    }
    return keys;
}

bool known_key(const std::string &key) {
    return std::find(known_keys().begin(), known_keys().end(), key) != known_keys().end();
}

// Reads the whole file; owner_only when neither its group nor others may
// read or write it. false with errno set when it cannot be read.
bool read_config_file(const std::string &path, std::string &text, bool &owner_only) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    owner_only = (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            explicit_bzero(buf, sizeof buf);
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    explicit_bzero(buf, sizeof buf);
    close(fd);
    return true;
}

}  // namespace

const std::vector<std::string> &library_keys() { return known_keys(); }

size_t edit_distance(const std::string &a, const std::string &b) {
    // Optimal string alignment: insertions, deletions, substitutions and
    // swaps of two neighbours ("encrpyt" is one step from "encrypt").
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t k = 0; k <= b.size(); k++) d[0][k] = k;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t k = 1; k <= b.size(); k++) {
            size_t cost = a[i - 1] == b[k - 1] ? 0 : 1;
            d[i][k] = std::min({d[i - 1][k] + 1, d[i][k - 1] + 1, d[i - 1][k - 1] + cost});
            if (i > 1 && k > 1 && a[i - 1] == b[k - 2] && a[i - 2] == b[k - 1])
                d[i][k] = std::min(d[i][k], d[i - 2][k - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string nearest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t best_d = SIZE_MAX;
    for (const auto &c : candidates)
        if (size_t dist = edit_distance(word, c); dist < best_d) best_d = dist, best = c;
    return best;
}

int check_file_name(const std::string &tmpl, command_t cmd) {
    static const std::vector<std::string> TOKENS = {"{database}", "{type}", "{timestamp}", "{stripe}"};
    for (size_t i = tmpl.find('{'); i != std::string::npos; i = tmpl.find('{', i + 1)) {
        size_t close = tmpl.find('}', i);
        std::string token = tmpl.substr(i, close == std::string::npos ? std::string::npos : close - i + 1);
        if (std::find(TOKENS.begin(), TOKENS.end(), token) != TOKENS.end()) continue;
        return usage_error("--file-name: unknown token '" + token + "' (the nearest is " + nearest(token, TOKENS) +
                               "; the tokens are {database}, {type}, {timestamp} and {stripe})",
                           cmd);
    }
    return 0;
}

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
    const std::string_view s3(doc.s3_secret.text, doc.s3_secret.len);
    if (doc.s3_secret.set) size += strlen(S3_SECRET_KEY) + 6 + json_escaped_size(s3);  // "secret_key":"" and a comma
    if (!access_token.empty()) size += strlen(TOKEN_KEY) + 6 + json_escaped_size(access_token);
    s.reserve(size);  // every append below stays within it: the password is never moved
    s += '{';
    for (size_t i = 0; i < doc.members.size(); i++) {
        if (i) s += ',';
        s += keys[i];
        s += ':';
        const std::string &raw = doc.members[i].second;
        if (doc.s3_secret.set && doc.members[i].first == "s3" && raw.size() >= 2 && raw.front() == '{' &&
            raw.back() == '}') {
            // The object without its closing brace, then the secret key.
            s.append(raw, 0, raw.size() - 1);
            if (raw.find_first_not_of(" \t\r\n", 1) != raw.size() - 1) s += ',';
            s += '"';
            s += S3_SECRET_KEY;
            s += "\":\"";
            json_escape_append(s, s3);
            s += "\"}";
            continue;
        }
        s += raw;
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

std::string server_label(const settings &s) {
    std::string name = s.host, port_part;
    // "HOST,PORT": the last comma, followed by digits only.
    if (size_t comma = name.rfind(','); comma != std::string::npos && comma + 1 < name.size() &&
                                        name.find_first_not_of("0123456789", comma + 1) == std::string::npos) {
        port_part = name.substr(comma + 1);
        name.erase(comma);
    }
    std::string instance;
    if (size_t bs = name.find('\\'); bs != std::string::npos) {
        instance = name.substr(bs);
        name.erase(bs);
    }
    // A bare IPv6 literal gets its brackets before a port is put after it.
    if (name.find(':') != std::string::npos && name[0] != '[') name = "[" + name + "]";
    if (s.port_given) return name + ":" + s.port;
    if (!port_part.empty()) return name + ":" + port_part;
    if (!instance.empty()) return name + instance;
    return name + ":" + s.port;
}

int build_settings(const options &o, secret &env_password, settings &s) {
    json file = json::object();
    bool file_password = false;  // the file has a password that is not a text (passed on as it is)
    if (!o.config.empty()) {
        std::string text;
        bool owner_only = false;
        if (!read_config_file(o.config, text, owner_only))
            return usage_error("cannot read config file '" + o.config + "': " + strerror(errno), o.cmd);
        std::string err;
        bool parsed = json_parse(text, file, err);
        wipe(text);
        if (!parsed) return usage_error("config file '" + o.config + "' is not valid JSON: " + err, o.cmd);
        if (!file.is_object()) return usage_error("config file '" + o.config + "' must hold a JSON object", o.cmd);
        // A typo in a key would leave the setting at its default without a
        // word (an "encrpyt" would log in without checking the certificate).
        for (const auto &[key, value] : file.items()) {
            if (known_key(key)) continue;
            return usage_error("config file '" + o.config + "': unknown key '" + key + "' (the nearest known key is '" +
                                   nearest(key, known_keys()) + "')",
                               o.cmd);
        }
        if (const json *pw = member(file, PASSWORD_KEY); pw != nullptr && !pw->is_null() && !owner_only)
            return usage_error("config file '" + o.config +
                                   "' holds a password and has group or other access; it must be readable by its "
                                   "owner only (chmod 600)",
                               o.cmd);
        if (const json *s3 = member(file, "s3"); s3 != nullptr && s3->is_object() && s3->contains("secret_key") &&
                                                 !owner_only)
            return usage_error("config file '" + o.config +
                                   "' holds an S3 secret_key and has group or other access; it must be readable by "
                                   "its owner only (chmod 600)",
                               o.cmd);
        if (member(file, TOKEN_KEY) != nullptr && !owner_only)
            return usage_error("config file '" + o.config +
                                   "' holds an access token and has group or other access; it must be readable by "
                                   "its owner only (chmod 600)",
                               o.cmd);
        for (auto &[key, value] : file.items()) {
            if (key == PASSWORD_KEY && value.is_string()) {
                std::string &pw = value.get_ref<std::string &>();
                // Kept apart from the document.
                if (!s.password.assign(pw.data(), pw.size()))
                    return usage_error("the password in config file '" + o.config + "' is too long", o.cmd);
                wipe(pw);
                continue;
            }
            if (key == PASSWORD_KEY && value.is_null()) continue;  // null is no password: the others are asked
            if (key == PASSWORD_KEY) file_password = true;
            if (key == "s3" && value.is_object()) {
                if (auto it = value.find(S3_SECRET_KEY); it != value.end() && it->is_string()) {
                    // Kept apart from the document, as the password is.
                    std::string &secret_key = it->get_ref<std::string &>();
                    if (!s.doc.s3_secret.assign(secret_key.data(), secret_key.size()))
                        return usage_error("the S3 secret_key in config file '" + o.config + "' is too long", o.cmd);
                    wipe(secret_key);
                    value.erase(it);
                }
            }
            s.doc.set_raw(key, value.dump());
        }
    }
    s.host = get_string(file, "host", s.host);
    if (const json *p = member(file, "port"); p && p->is_number()) s.port = p->dump();
    else if (p && p->is_string()) s.port = p->get<std::string>();
    s.port_given = member(file, "port") != nullptr && !member(file, "port")->is_null();
    s.user = get_string(file, "user");
    if (std::string db = get_string(file, "database"); !db.empty()) s.databases.push_back(db);
    s.out = get_string(file, "out_path");

    if (o.host) {
        s.host = *o.host;
        s.doc.set_text("host", s.host);
    }
    if (o.port) {
        s.port = std::to_string(*o.port);
        s.port_given = true;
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
    // The s3 target: the config file's object with the --s3-* flags over it;
    // the secret key from SQLKEEP_S3_SECRET (over the file's) unless a
    // secret file is named. Neither text holds the secret (config_doc).
    json target = json::object();
    for (const auto &[key, raw] : s.doc.members)
        if (key == "s3") target = json::parse(raw, nullptr, false);
    if (!o.s3.empty()) {
        if (!target.is_object()) target = json::object();
        for (const auto &[member, value] : o.s3) target[member] = value;
        s.doc.set_raw("s3", target.dump());
    }
    secret &env_s3 = env_s3_secret();
    if (env_s3.len > 0 && target.is_object() && s.doc.has("s3") && !target.contains("secret_key_file"))
        s.doc.s3_secret.assign(env_s3.text, env_s3.len);
    env_s3.clear();
    if (o.cert_name) s.doc.set_text("host_name_in_certificate", *o.cert_name);
    if (o.cancel_timeout) s.doc.set_raw("cancel_timeout", std::to_string(*o.cancel_timeout));
    if (!o.databases.empty()) s.databases = o.databases;
    s.database_list = o.database_list;
    s.change_backup_type = o.change_backup_type;
    if (o.out) s.out = *o.out;
    if (o.no_compression) s.doc.set_raw("compression", "false");
    for (const auto &[key, value] : o.backup_values) s.doc.set_raw(key, value);
    s.backup_type = get_string(file, "backup_type", "full");
    for (const auto &[key, value] : o.backup_values) {
        json t;
        std::string err;
        if (key == "backup_type" && json_parse(value, t, err) && t.is_string()) s.backup_type = t.get<std::string>();
    }

    if (o.cmd == CMD_RESTORE || o.cmd == CMD_DRILL) {
        s.doc.set_text("operation", o.cmd == CMD_RESTORE ? "restore" : "drill");
        for (const auto &[key, value] : o.restore_values) {
            s.doc.set_raw(key, value);
            if (key == "from" && value == "\"bucket\"" && !s.doc.has("s3"))
                return usage_error("--from-s3 needs the bucket: --s3-endpoint, --s3-bucket and --s3-access-key, or "
                                   "\"s3\" in the config file",
                                   o.cmd);
        }
        if (!o.from.empty()) {
            std::string list = "[";
            for (size_t k = 0; k < o.from.size(); k++) list += (k ? "," : "") + json_quote(o.from[k]);
            s.doc.set_raw("from", list + "]");
        }
        if (!o.moves.empty()) {
            std::string obj = "{";
            for (size_t k = 0; k < o.moves.size(); k++)
                obj += (k ? "," : "") + json_quote(o.moves[k].first) + ":" + json_quote(o.moves[k].second);
            s.doc.set_raw("move", obj + "}");
        }
        if (o.out) s.doc.set_text("out_path", *o.out);
        if (s.databases.size() != 1)
            return usage_error(s.databases.empty() ? "no database: --database DB, or \"database\" in the config file"
                                                   : "one database at a time: --database DB once",
                               o.cmd);
        s.doc.set_text("database", s.databases.front());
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
        if (!s.database_list.empty() && !o.databases.empty())
            return usage_error("--databases and --database cannot be combined: name the databases in the list", o.cmd);
        if (!s.database_list.empty()) s.databases.clear();
        if (s.databases.empty() && s.database_list.empty())
            return usage_error("no database to back up: --database DB, or \"database\" in the config file", o.cmd);
        // An s3 target in the config file names its objects itself.
        if (s.out.empty() && !s.doc.has("s3"))
            return usage_error("no backup path: --out PATH, or \"out_path\" in the config file", o.cmd);
        if (int rc = check_file_name(o.file_name, o.cmd); rc != 0) return rc;
        if (o.stripes > 1 && !o.file_name.empty() && o.file_name.find("{stripe}") == std::string::npos)
            return usage_error("--file-name needs {stripe} with --stripes: the stripes would share one file", o.cmd);
    }

    if (o.password_file) {
        std::string err;
        if (!read_password_file(*o.password_file, s.password, err)) return usage_error(err, o.cmd);
    } else if (env_password.set) {
        s.password.assign(env_password.text, env_password.len);
    } else if (!s.password.set && !file_password && wants_password) {
        int typed = prompt_password(s.user + "@" + server_label(s), s.password);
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
