// sqlkeep: the command-line host of quorvex-sqlkeep.so. Parses the command
// line, builds the library's configuration document, and runs the version,
// connection test, listing and backup commands through the exported calls.
// Every library call is made from this one thread: start, free and the
// synchronous calls are not reentrant.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <algorithm>
#include <vector>

#include "json.h"
#include "library.h"
#include "sqlkeep.h"
#include "sqlkeep/options.h"

namespace {

using cli::json_value;

constexpr int EXIT_OK = 0, EXIT_FAILURE_ = 1, EXIT_USAGE = 2, EXIT_INTERRUPTED = 130;
constexpr int POLL_MS = 100;
constexpr int BAR_WIDTH = 24;

// Raised by the SIGINT handler, read by the loops; nothing else happens in
// the handler.
volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_sigint(int) { g_interrupted = 1; }

void install_sigint() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
    sigaction(SIGINT, &sa, nullptr);
}

// ------------------------------------------------------------------ options

enum command_t { CMD_NONE, CMD_VERSION, CMD_TEST, CMD_LIST, CMD_BACKUP };
constexpr unsigned ON_VERSION = 1, ON_TEST = 2, ON_LIST = 4, ON_BACKUP = 8;
constexpr unsigned ON_SERVER = ON_TEST | ON_LIST | ON_BACKUP, ON_ALL = ON_VERSION | ON_SERVER;

struct options {
    command_t cmd = CMD_NONE;
    bool help = false;
    std::string lib, config;
    std::optional<std::string> host, user, out;
    std::optional<int> port, login_timeout;
    std::vector<std::string> databases;
    bool no_compression = false, json = false;
    // Backup options from their flags (the option table): key, JSON value.
    std::vector<std::pair<std::string, std::string>> backup_values;
    int stripes = 0;        // --stripes: files per database, 0 when not given
    std::string file_name;  // --file-name: the folder mode's name template
};

struct option_def {
    const char *name;
    bool takes_value;
    unsigned on;
};

const option_def OPTION_DEFS[] = {
    {"--help", false, ON_ALL},         {"--lib", true, ON_ALL},          {"--json", false, ON_ALL},
    {"--config", true, ON_SERVER},     {"--host", true, ON_SERVER},      {"--port", true, ON_SERVER},
    {"--user", true, ON_SERVER},       {"--login-timeout", true, ON_SERVER},
    {"--database", true, ON_BACKUP},   {"--out", true, ON_BACKUP},       {"--no-compression", false, ON_BACKUP},
    {"--stripes", true, ON_BACKUP},    {"--file-name", true, ON_BACKUP},
};

const char *const USAGE =
    "usage: sqlkeep COMMAND [OPTIONS]\n"
    "\n"
    "Back up Microsoft SQL Server databases over TDS with quorvex-sqlkeep.so.\n"
    "\n"
    "Commands:\n"
    "  version   print the library's version\n"
    "  test      log in and print the server's version and edition\n"
    "  list      list the online user databases with size and recovery model\n"
    "  backup    back up one or more databases to files on the server\n"
    "\n"
    "Run 'sqlkeep COMMAND --help' for the options of a command.\n"
    "The password comes from SQLKEEP_PASSWORD, the config file, or a prompt;\n"
    "never from the command line.\n";

const char *const CONNECTION_HELP =
    "Connection options:\n"
    "  --host HOST           server host name or address (default 127.0.0.1)\n"
    "  --port N              server TCP port (default 1433)\n"
    "  --user NAME           SQL Server login name (required)\n"
    "  --login-timeout SEC   give up a login after SEC seconds (0: no limit; default 15)\n"
    "  --config FILE         the library's JSON configuration document; options\n"
    "                        given on the command line override its values\n"
    "  --lib PATH            quorvex-sqlkeep.so to load (default: SQLKEEP_LIB, then\n"
    "                        the build tree, then the installed library)\n"
    "  --json                print the library's JSON answer unchanged\n"
    "\n"
    "Password: SQLKEEP_PASSWORD, else \"password\" in the config file, else a\n"
    "prompt without echo when standard input is a terminal.\n";

const char *const EXIT_HELP =
    "\nExit status: 0 success, 1 server or backup failure, 2 usage error,\n"
    "130 interrupted.\n";

void print_help(command_t cmd) {
    switch (cmd) {
    case CMD_VERSION:
        printf("usage: sqlkeep version [--lib PATH] [--json]\n\n"
               "Prints the version of the loaded quorvex-sqlkeep.so.\n");
        break;
    case CMD_TEST:
        printf("usage: sqlkeep test --user NAME [OPTIONS]\n\n"
               "Logs in and prints the server's product version and edition.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_LIST:
        printf("usage: sqlkeep list --user NAME [OPTIONS]\n\n"
               "Lists the online user databases: name, size in MB, recovery model.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    case CMD_BACKUP: {
        printf("usage: sqlkeep backup --user NAME --database DB [--database DB2 ...] --out PATH [OPTIONS]\n\n"
               "Backs up each database with BACKUP DATABASE (or BACKUP LOG) ... WITH STATS = 5 and\n"
               "checks the written backup with RESTORE VERIFYONLY. Paths are on the server's file\n"
               "system. Up to four databases run at the same time, the rest wait their turn.\n\n"
               "Backup options:\n"
               "  --database DB         database to back up; repeat for several (each once)\n"
               "  --out PATH            backup file, or a folder (several databases, a trailing\n"
               "                        separator, --stripes or --file-name): each database then\n"
               "                        goes to FOLDER/DB_TYPE_YYYYMMDD_HHMMSS.bak (.trn for log,\n"
               "                        _1of4 before the extension for stripes; UTC)\n"
               "  --stripes N           N files per database (a striped backup, 1 to 64)\n"
               "  --file-name TEMPLATE  the folder's file names from {database}, {type},\n"
               "                        {timestamp} and {stripe}\n"
               "  --no-compression      the same as --compression off\n");
        for (const backup_option &opt : BACKUP_OPTIONS) {
            if (opt.flag == nullptr) continue;
            std::string left = std::string(opt.flag) + (opt.flag_value ? std::string(" ") + opt.flag_value : "");
            if (left.size() > 20) printf("  %s\n  %-20s  %s\n", left.c_str(), "", opt.help);
            else printf("  %-20s  %s\n", left.c_str(), opt.help);
        }
        printf("\nProgress goes to standard error: a bar per database on a terminal, one\n"
               "line per change otherwise. With --json each result answer is printed on\n"
               "standard output, one per line.\n\n%s%s",
               CONNECTION_HELP, EXIT_HELP);
        break;
    }
    case CMD_NONE: fputs(USAGE, stdout); break;
    }
}

// One line for the user: the library's texts may hold line breaks.
std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

void error_line(const std::string &text) { fprintf(stderr, "sqlkeep: %s\n", one_line(text).c_str()); }

int usage_error(const std::string &text, command_t cmd) {
    error_line(text);
    static const char *const names[] = {"", "version", "test", "list", "backup"};
    if (cmd == CMD_NONE) fprintf(stderr, "Try 'sqlkeep --help'.\n");
    else fprintf(stderr, "Try 'sqlkeep %s --help'.\n", names[cmd]);
    return EXIT_USAGE;
}

bool parse_int(const std::string &s, long lo, long hi, int &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// The flag's definition: one of OPTION_DEFS, or a row of the backup option
// table that has a flag (kept in a table of its own, built once).
const option_def *find_option(const std::string &name) {
    for (const auto &s : OPTION_DEFS)
        if (name == s.name) return &s;
    static option_def from_table[BACKUP_OPTION_COUNT];
    static size_t rows = 0;
    if (rows == 0) {
        for (const backup_option &o : BACKUP_OPTIONS)
            if (o.flag != nullptr) from_table[rows++] = {o.flag, o.flag_value != nullptr, ON_BACKUP};
    }
    for (size_t i = 0; i < rows; i++)
        if (name == from_table[i].name) return &from_table[i];
    return nullptr;
}

const backup_option *option_with_flag(const std::string &flag) {
    for (const backup_option &o : BACKUP_OPTIONS)
        if (o.flag != nullptr && flag == o.flag) return &o;
    return nullptr;
}

// The JSON value a backup option's flag puts in the document, or an empty
// text after a usage error was printed.
std::string flag_value_json(const backup_option &o, const std::string &v, command_t cmd) {
    if (o.flag_value == nullptr) {
        if (o.kind == OPT_SWITCH) return o.flag_sets ? "true" : "false";
        return cli::json_quote(o.words[o.flag_sets]);
    }
    switch (o.kind) {
    case OPT_CHOICE:
        for (int k = 0; k < OPT_WORDS; k++) {
            if (o.flag_words[k] == nullptr || v != o.flag_words[k]) continue;
            std::string w = o.words[k];
            return w == "true" || w == "false" ? w : cli::json_quote(w);
        }
        usage_error(std::string("option ") + o.flag + " takes " + o.flag_value + ", not '" + v + "'", cmd);
        return "";
    case OPT_COUNT: {
        int n = 0;
        if (!parse_int(v, o.lo, o.hi, n) || n % o.step != 0) {
            usage_error(std::string("option ") + o.flag + " takes " + o.help, cmd);
            return "";
        }
        return std::to_string(n);
    }
    default:
        if (v.empty()) {
            usage_error(std::string("option ") + o.flag + " needs a non-empty value", cmd);
            return "";
        }
        return cli::json_quote(v);
    }
}

command_t command_named(const std::string &s) {
    if (s == "version") return CMD_VERSION;
    if (s == "test") return CMD_TEST;
    if (s == "list") return CMD_LIST;
    if (s == "backup") return CMD_BACKUP;
    return CMD_NONE;
}

unsigned command_bit(command_t c) {
    switch (c) {
    case CMD_VERSION: return ON_VERSION;
    case CMD_TEST: return ON_TEST;
    case CMD_LIST: return ON_LIST;
    case CMD_BACKUP: return ON_BACKUP;
    case CMD_NONE: break;
    }
    return ON_ALL;
}

// Fills o from argv. 0 when the line is usable, EXIT_USAGE after printing why not.
int parse_args(int argc, char **argv, options &o) {
    struct given {
        const option_def *def;
        std::string value;
    };
    std::vector<given> seen;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h") a = "--help";
        if (a.rfind("--", 0) != 0 || a == "--") {
            if (o.cmd != CMD_NONE) return usage_error("unexpected argument '" + a + "'", o.cmd);
            o.cmd = command_named(a);
            if (o.cmd == CMD_NONE) return usage_error("unknown command '" + a + "'", CMD_NONE);
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        if (name == "--password")
            return usage_error("the password is never taken from the command line: set SQLKEEP_PASSWORD, "
                               "put it in the --config file, or type it at the prompt",
                               o.cmd);
        const option_def *def = find_option(name);
        if (!def) return usage_error("unknown option '" + name + "'", o.cmd);
        if (def->takes_value && !inline_value) {
            if (i + 1 >= argc) return usage_error("option " + name + " needs a value", o.cmd);
            value = argv[++i];
        } else if (!def->takes_value && inline_value) {
            return usage_error("option " + name + " takes no value", o.cmd);
        }
        seen.push_back({def, value});
    }
    for (const auto &g : seen)
        if (std::string(g.def->name) == "--help") o.help = true;
    if (o.help) return 0;
    if (o.cmd == CMD_NONE) return usage_error("no command given", CMD_NONE);
    for (const auto &g : seen) {
        std::string name = g.def->name;
        if (!(g.def->on & command_bit(o.cmd)))
            return usage_error("option " + name + " does not apply to this command", o.cmd);
        const std::string &v = g.value;
        if (name == "--lib") o.lib = v;
        else if (name == "--json") o.json = true;
        else if (name == "--config") o.config = v;
        else if (name == "--host") o.host = v;
        else if (name == "--user") o.user = v;
        else if (name == "--out") o.out = v;
        else if (name == "--database") {
            // The server compares names without case: two of them would be
            // two backups of one database at once, into one file.
            for (const auto &d : o.databases)
                if (strcasecmp(d.c_str(), v.c_str()) == 0)
                    return usage_error("database '" + v + "' is given twice", o.cmd);
            o.databases.push_back(v);
        } else if (name == "--no-compression") o.no_compression = true;
        else if (name == "--file-name") o.file_name = v;
        else if (name == "--stripes") {
            if (!parse_int(v, 1, MAX_STRIPES, o.stripes))
                return usage_error("--stripes needs a number from 1 to " + std::to_string(MAX_STRIPES), o.cmd);
        } else if (const backup_option *opt = option_with_flag(name)) {
            std::string json = flag_value_json(*opt, v, o.cmd);
            if (json.empty()) return EXIT_USAGE;
            o.backup_values.emplace_back(opt->key, json);
        } else if (name == "--port") {
            int p;
            if (!parse_int(v, 1, 65535, p)) return usage_error("--port needs a number from 1 to 65535", o.cmd);
            o.port = p;
        } else if (name == "--login-timeout") {
            int t;
            if (!parse_int(v, 0, 2147483, t))
                return usage_error("--login-timeout needs a whole number of seconds (0: no limit)", o.cmd);
            o.login_timeout = t;
        }
        if ((name == "--host" || name == "--user" || name == "--out" || name == "--database") && v.empty())
            return usage_error("option " + name + " needs a non-empty value", o.cmd);
    }
    return 0;
}

// ------------------------------------------------------------ configuration

// The configuration document under construction: the members of the
// --config file in their order (keys this program does not know pass through
// unchanged), with the command line's values put in their place.
struct config_doc {
    std::vector<std::pair<std::string, std::string>> members;  // key, raw JSON value

    void set_raw(const std::string &key, const std::string &raw) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto &m : members)
            if (m.first != key) kept.push_back(m);
        kept.emplace_back(key, raw);
        members.swap(kept);
    }
    void set_text(const std::string &key, const std::string &text) { set_raw(key, cli::json_quote(text)); }
    std::string text() const {
        std::string out = "{";
        for (size_t i = 0; i < members.size(); i++) {
            if (i) out += ',';
            out += cli::json_quote(members[i].first) + ":" + members[i].second;
        }
        return out + "}";
    }
};

struct settings {
    config_doc doc;
    std::string host = "127.0.0.1", user;
    std::string port = "1433";  // for messages only
    std::vector<std::string> databases;
    std::string out;
    std::string backup_type = "full";  // the document's, for file names
};

// The password typed at the terminal without echo; nullopt when there is
// no terminal. Ctrl-C at the prompt restores the echo and exits 130.
std::optional<std::string> prompt_password(const std::string &who) {
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string prompt = "Password for " + who + ": ";
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        close(fd);
        return std::nullopt;
    }
    termios old_t;
    bool have_t = tcgetattr(fd, &old_t) == 0;
    if (have_t) {
        termios t = old_t;
        t.c_lflag &= static_cast<tcflag_t>(~ECHO);
        t.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    install_sigint();
    std::string pw;
    bool interrupted = false;
    while (true) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (g_interrupted) {
                interrupted = true;
                break;
            }
            continue;
        }
        if (n <= 0 || c == '\n' || c == '\r') break;
        pw += c;
    }
    if (have_t) tcsetattr(fd, TCSAFLUSH, &old_t);
    if (interrupted && write(fd, "\n", 1) < 0) {
    }
    close(fd);
    signal(SIGINT, SIG_DFL);
    if (interrupted) {
        error_line("interrupted");
        exit(EXIT_INTERRUPTED);
    }
    return pw;
}

// Reads the --config file and applies the command line. 0, or an exit status
// after printing why not.
int build_settings(const options &o, settings &s) {
    json_value file;
    if (!o.config.empty()) {
        std::ifstream in(o.config, std::ios::binary);
        if (!in) return usage_error("cannot read config file '" + o.config + "': " + strerror(errno), o.cmd);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string err;
        if (!cli::json_parse(text, file, err))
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
    if (!o.databases.empty()) s.databases = o.databases;
    if (o.out) s.out = *o.out;
    if (o.no_compression) s.doc.set_raw("compression", "false");
    for (const auto &[key, json] : o.backup_values) s.doc.set_raw(key, json);
    s.backup_type = file.get_string("backup_type", "full");
    for (const auto &[key, json] : o.backup_values)
        if (key == "backup_type") {
            json_value t;
            std::string err;
            if (cli::json_parse(json, t, err)) s.backup_type = t.text;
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

// ----------------------------------------------------------------- commands

int cmd_version(const cli::library &lib, const options &o) {
    const char *v = lib.version();
    if (o.json) printf("{\"version\":%s,\"library\":%s}\n", cli::json_quote(v).c_str(), cli::json_quote(lib.path).c_str());
    else printf("%s\n", v);
    return EXIT_OK;
}

// The parsed answer, or an error line and false when it is not JSON.
bool read_answer(const char *answer, json_value &v) {
    std::string err;
    if (!answer || !cli::json_parse(answer, v, err)) {
        error_line(std::string("the library's answer is not JSON: ") + err);
        return false;
    }
    return true;
}

int cmd_test(const cli::library &lib, const options &o, const settings &s) {
    std::string doc = s.doc.text();
    const char *answer = lib.test_connection(doc.c_str());
    json_value v;
    if (!read_answer(answer, v)) return EXIT_FAILURE_;
    bool ok = v.get_bool("ok");
    if (o.json) printf("%s\n", answer);
    if (!ok) {
        error_line(v.get_string("error", "connection test failed"));
        return EXIT_FAILURE_;
    }
    if (!o.json) printf("connected to %s:%s as %s: SQL Server %s\n", s.host.c_str(), s.port.c_str(), s.user.c_str(),
                        v.get_string("server_version").c_str());
    return EXIT_OK;
}

// Display width of UTF-8 text, counted in code points (no wide characters).
size_t text_width(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

// The first `width` code points of s.
std::string fit(const std::string &s, size_t width) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == width) return s.substr(0, i);
            n++;
        }
    }
    return s;
}

std::string pad(const std::string &s, size_t width, bool right = false) {
    size_t w = text_width(s);
    if (w >= width) return s;
    std::string sp(width - w, ' ');
    return right ? sp + s : s + sp;
}

int cmd_list(const cli::library &lib, const options &o, const settings &s) {
    std::string doc = s.doc.text();
    const char *answer = lib.list_databases(doc.c_str());
    json_value v;
    if (!read_answer(answer, v)) return EXIT_FAILURE_;
    bool ok = v.get_bool("ok");
    if (o.json) printf("%s\n", answer);
    if (!ok) {
        error_line(v.get_string("error", "listing failed"));
        return EXIT_FAILURE_;
    }
    if (o.json) return EXIT_OK;
    const json_value *dbs = v.get("databases");
    struct row {
        std::string name, size, recovery;
    };
    std::vector<row> rows;
    if (dbs && dbs->kind == json_value::array_v)
        for (const auto &d : dbs->items)
            rows.push_back({d.get_string("name"), std::to_string(d.get_int("size_mb")), d.get_string("recovery")});
    if (rows.empty()) {
        printf("no online user databases on %s:%s\n", s.host.c_str(), s.port.c_str());
        return EXIT_OK;
    }
    size_t wn = 4, ws = 7;
    for (const auto &r : rows) {
        wn = std::max(wn, text_width(r.name));
        ws = std::max(ws, text_width(r.size));
    }
    printf("%s  %s  %s\n", pad("NAME", wn).c_str(), pad("SIZE_MB", ws, true).c_str(), "RECOVERY");
    for (const auto &r : rows)
        printf("%s  %s  %s\n", pad(r.name, wn).c_str(), pad(r.size, ws, true).c_str(), r.recovery.c_str());
    return EXIT_OK;
}

// ------------------------------------------------------------------- backup

enum job_phase { QUEUED, ACTIVE, FINISHED };

struct job {
    std::string database, out_path;  // out_path: the first stripe
    std::vector<std::string> out_paths;
    job_phase phase = QUEUED;
    int id = -1;
    int state = -1;  // library state once started
    int percent = 0;
    long long elapsed_ms = 0;
    std::string message;
    bool ok = false, verified = false, cancelled = false, dry_run = false;
    long long pages = 0;
    std::vector<std::string> statements;  // a dry run's
    std::string error, result_json;
    std::string last_plain;  // what the last plain progress line said
};

// The time of this run in UTC as YYYYMMDD_HHMMSS, the same for every file.
std::string utc_stamp() {
    static std::string stamp;
    if (stamp.empty()) {
        time_t t = time(nullptr);
        tm u{};
        gmtime_r(&t, &u);
        char buf[32];
        strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &u);
        stamp = buf;
    }
    return stamp;
}

// A database name as part of a file name: separators, drive colons,
// wildcards and control characters become '_', so a name can never reach
// another folder.
std::string file_safe(const std::string &name) {
    std::string out;
    for (unsigned char c : name) out += c < 0x20 || c == 0x7F || strchr("/\\:*?\"<>|", c) ? '_' : static_cast<char>(c);
    return out;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

const char *const DEFAULT_FILE_NAME = "{database}_{type}_{timestamp}{stripe}";

// The files of one database in folder mode: FOLDER<sep>NAME for each
// stripe, NAME from the template, the separator being the server's (a
// backslash when the folder already holds one, a Windows server).
std::vector<std::string> paths_in_folder(const std::string &folder, const std::string &database,
                                         const std::string &backup_type, const std::string &tmpl, int stripes) {
    char sep = folder.find('\\') != std::string::npos ? '\\' : '/';
    std::string dir = folder;
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += sep;
    const std::string type = backup_type == "log" ? "LOG" : backup_type == "differential" ? "DIFF" : "FULL";
    std::vector<std::string> out;
    for (int k = 1; k <= std::max(stripes, 1); k++) {
        std::string name = tmpl.empty() ? DEFAULT_FILE_NAME : tmpl;
        replace_all(name, "{database}", file_safe(database));
        replace_all(name, "{type}", type);
        replace_all(name, "{timestamp}", utc_stamp());
        replace_all(name, "{stripe}", stripes > 1 ? "_" + std::to_string(k) + "of" + std::to_string(stripes) : "");
        if (tmpl.empty()) name += backup_type == "log" ? ".trn" : ".bak";
        out.push_back(dir + name);
    }
    return out;
}

std::string clock_text(long long ms) {
    long long s = ms / 1000;
    char buf[32];
    if (s >= 3600) snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

std::string seconds_text(long long ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

size_t terminal_columns() {
    winsize w;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col >= 20) return w.ws_col;
    return 80;
}

std::string bar_line(const job &j, size_t name_w, size_t cols) {
    std::string line = pad(j.database, name_w) + "  ";
    if (j.phase == QUEUED) {
        line += "queued";
        return fit(line, cols - 1);
    }
    int filled = j.percent * BAR_WIDTH / 100;
    line += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') + "] ";
    char pct[8];
    snprintf(pct, sizeof pct, "%3d%%", j.percent);
    line += std::string(pct) + "  " + pad(clock_text(j.elapsed_ms), 5, true) + "  ";
    if (j.phase == FINISHED) {
        if (j.ok) line += std::string("done, ") + (j.verified ? "verified" : "not verified");
        else if (j.cancelled) line += "cancelled";
        else line += "failed: " + one_line(j.error);
    } else if (j.state == SQLKEEP_STATE_STARTING) {
        line += "logging in";
    } else {
        line += one_line(j.message);
    }
    return fit(line, cols - 1);
}

std::string plain_line(const job &j) {
    std::string head = "[" + j.database + "] ";
    if (j.phase == FINISHED) {
        if (j.ok)
            return head + "done: " + (j.verified ? "verified" : "not verified") + ", " + std::to_string(j.pages) +
                   " pages in " + seconds_text(j.elapsed_ms);
        if (j.cancelled) return head + "cancelled";
        return head + "failed: " + one_line(j.error);
    }
    if (j.state == SQLKEEP_STATE_STARTING) return head + "logging in";
    std::string line = head + std::to_string(j.percent) + "%";
    if (!j.message.empty()) line += " " + one_line(j.message);
    return line;
}

struct progress_view {
    bool tty = false;
    size_t lines_drawn = 0;
    std::vector<std::string> last;

    void draw(std::vector<job> &jobs) {
        if (!tty) {
            for (auto &j : jobs) {
                if (j.phase == QUEUED) continue;
                std::string line = plain_line(j);
                // The clock is left out of the plain line: a line is a change.
                if (line != j.last_plain) {
                    fprintf(stderr, "%s\n", line.c_str());
                    j.last_plain = line;
                }
            }
            fflush(stderr);
            return;
        }
        size_t name_w = 0, cols = terminal_columns();
        for (const auto &j : jobs) name_w = std::max(name_w, text_width(j.database));
        name_w = std::min(name_w, cols / 3);
        std::vector<std::string> now;
        for (const auto &j : jobs) now.push_back(bar_line(j, name_w, cols));
        if (now == last) return;
        std::string out;
        if (lines_drawn > 0) out += "\x1b[" + std::to_string(lines_drawn) + "A";
        for (const auto &l : now) out += "\r\x1b[2K" + l + "\n";
        fputs(out.c_str(), stderr);
        fflush(stderr);
        lines_drawn = now.size();
        last = now;
    }
};

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early: the loop looks at the flag
}

// Reads the session's progress and, once its state is final, its result; a
// finished session's slot is freed at once.
void poll_job(const cli::library &lib, job &j) {
    json_value p;
    std::string err;
    if (!cli::json_parse(lib.progress(j.id), p, err)) return;
    j.state = static_cast<int>(p.get_int("state", j.state));
    j.percent = static_cast<int>(p.get_int("percent", j.percent));
    j.message = p.get_string("message");
    j.elapsed_ms = p.get_int("elapsed_ms", j.elapsed_ms);
    if (j.state != SQLKEEP_STATE_DONE && j.state != SQLKEEP_STATE_FAILED) return;
    j.result_json = lib.result(j.id);
    json_value r;
    if (cli::json_parse(j.result_json, r, err)) {
        j.ok = r.get_bool("ok");
        j.verified = r.get_bool("verified");
        j.pages = r.get_int("pages");
        j.elapsed_ms = r.get_int("elapsed_ms", j.elapsed_ms);
        j.error = r.get_string("error");
        j.dry_run = r.get_bool("dry_run");
        if (const json_value *st = r.get("statements"); st && st->kind == json_value::array_v)
            for (const auto &t : st->items) j.statements.push_back(t.text);
    } else {
        j.error = "the library's result is not JSON: " + err;
    }
    if (j.ok) j.percent = 100;
    lib.free_session(j.id);
    j.id = -1;
    j.phase = FINISHED;
}

int cmd_backup(const cli::library &lib, const options &o, settings &s) {
    std::vector<job> jobs;
    // Folder mode: several databases, a folder (ending in a separator),
    // stripes or a name template; else --out is the one file.
    const bool folder = s.databases.size() > 1 || s.out.back() == '/' || s.out.back() == '\\' || o.stripes > 0 ||
                        !o.file_name.empty();
    for (const auto &db : s.databases) {
        job j;
        j.database = db;
        j.out_paths = folder ? paths_in_folder(s.out, db, s.backup_type, o.file_name, o.stripes)
                             : std::vector<std::string>{s.out};
        j.out_path = j.out_paths.front();
        jobs.push_back(j);
    }
    progress_view view;
    view.tty = isatty(STDERR_FILENO);
    install_sigint();

    while (true) {
        if (g_interrupted) {
            std::vector<std::string> stopped;
            for (auto &j : jobs)
                if (j.phase == ACTIVE) lib.cancel(j.id);
            for (auto &j : jobs) {
                if (j.phase != ACTIVE) continue;
                lib.free_session(j.id);
                j.id = -1;
                j.phase = FINISHED;
                j.cancelled = true;
                stopped.push_back(j.database);
            }
            size_t queued = 0;
            for (const auto &j : jobs) queued += j.phase == QUEUED;
            view.draw(jobs);
            std::string msg = "interrupted: cancelled " + std::to_string(stopped.size()) + " running backup" +
                              (stopped.size() == 1 ? "" : "s");
            for (size_t i = 0; i < stopped.size(); i++) msg += (i ? ", " : " (") + stopped[i];
            if (!stopped.empty()) msg += ")";
            if (queued) msg += "; " + std::to_string(queued) + " queued not started";
            error_line(msg);
            return EXIT_INTERRUPTED;
        }
        size_t active = 0;
        for (const auto &j : jobs) active += j.phase == ACTIVE;
        for (auto &j : jobs) {
            if (j.phase != QUEUED || active >= SQLKEEP_MAX_SESSIONS) continue;
            s.doc.set_text("database", j.database);
            if (j.out_paths.size() == 1) {
                s.doc.set_text("out_path", j.out_path);
            } else {
                std::string list = "[";
                for (size_t k = 0; k < j.out_paths.size(); k++) list += (k ? "," : "") + cli::json_quote(j.out_paths[k]);
                s.doc.set_raw("out_path", list + "]");
            }
            std::string doc = s.doc.text();
            int32_t id = lib.start(doc.c_str());
            if (id >= 0) {
                j.id = id;
                j.phase = ACTIVE;
                j.state = SQLKEEP_STATE_STARTING;
                active++;
            } else if (id == -2 && active > 0) {
                break;  // a slot frees up when one of ours ends
            } else {
                j.phase = FINISHED;
                j.error = lib.last_error();
            }
        }
        for (auto &j : jobs)
            if (j.phase == ACTIVE) poll_job(lib, j);
        view.draw(jobs);
        bool all_done = true;
        for (const auto &j : jobs) all_done = all_done && j.phase == FINISHED;
        if (all_done) break;
        sleep_ms(POLL_MS);
    }

    int status = EXIT_OK;
    FILE *summary = o.json ? stderr : stdout;
    for (const auto &j : jobs) {
        if (j.ok && j.dry_run) {
            fprintf(summary, "%s: would send:\n", j.database.c_str());
            for (const auto &st : j.statements) fprintf(summary, "  %s\n", one_line(st).c_str());
        } else if (j.ok) {
            std::string more = j.out_paths.size() > 1 ? " (" + std::to_string(j.out_paths.size()) + " stripes)" : "";
            fprintf(summary, "%s: %s%s  verified: %s  pages: %lld  elapsed: %s\n", j.database.c_str(),
                    j.out_path.c_str(), more.c_str(), j.verified ? "yes" : "no", j.pages,
                    seconds_text(j.elapsed_ms).c_str());
        } else {
            error_line("backup of " + j.database + " failed: " + j.error);
            status = EXIT_FAILURE_;
        }
        if (o.json && !j.result_json.empty()) printf("%s\n", j.result_json.c_str());
    }
    fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (int rc = parse_args(argc, argv, o); rc != 0) return rc;
    if (o.help) {
        print_help(o.cmd);
        return EXIT_OK;
    }
    settings s;
    if (o.cmd != CMD_VERSION)
        if (int rc = build_settings(o, s); rc != 0) return rc;
    cli::library lib;
    std::string err;
    if (!cli::load_library(cli::library_candidates(o.lib), lib, err)) {
        error_line(err);
        return EXIT_FAILURE_;
    }
    if (o.cmd == CMD_VERSION) return cmd_version(lib, o);
    switch (o.cmd) {
    case CMD_TEST: return cmd_test(lib, o, s);
    case CMD_LIST: return cmd_list(lib, o, s);
    case CMD_BACKUP: return cmd_backup(lib, o, s);
    default: return EXIT_USAGE;
    }
}
