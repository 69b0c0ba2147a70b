// sqlkeep-sim: a simulated SQL Server on a loopback port, for trying and
// testing sqlkeep without a real server. The test server's TDS side and its
// SQL Server simulation, with logins, databases and edition from a scenario
// file or flags, backup files below a data folder, and a log of connections,
// logins and statements on standard error (never a password).
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth_acceptor.h"
#include "media.h"
#include "scenario.h"
#include "sim.h"
#include "tds_server.h"

namespace {

constexpr int EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2;
constexpr int DEFAULT_BACKUP_MS = 3000;
constexpr size_t MAX_LOGGED_STATEMENT = 4000;

const char *const USAGE =
    "usage: sqlkeep-sim [--port N] [--bind ADDR] [--data DIR] [--scenario FILE]\n"
    "                   [--backup-ms MS] [--express] [--encryption SETTING]\n"
    "                   [--force-encryption] [--strict] [--tls-cert FILE --tls-key FILE]\n"
    "                   [--hold-end FILE] [--packet-size N] [--tds-version V]\n"
    "                   [--route] [--never-ack-attention] [--clock-file FILE]\n"
    "                   [--browser-port N [--instance NAME]]\n"
    "                   [--keytab FILE] [--ntlm-users FILE] [--windows-only]\n"
    "                   [--extended-protection off|allowed|required]\n"
    "                   [--access-tokens FILE] [--fedauth-required]\n"
    "                   [--s3-ca-file FILE] [--url-size-divisor N]\n"
    "                   [--s3-read-gap-ms MS] [--help]\n"
    "\n"
    "A simulated SQL Server (TDS 7.4) for trying sqlkeep. Prints\n"
    "\"listening on ADDR:PORT\" as its first line on standard output, logs\n"
    "connections, logins and statements on standard error, and stops on\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  --port N            TCP port; 0 (the default) lets the kernel pick a free one\n"
    "  --bind ADDR         numeric address to listen on (default 127.0.0.1)\n"
    "  --data DIR          folder that backup paths map below (default: a new\n"
    "                      folder under $TMPDIR, named in the log)\n"
    "  --scenario FILE     logins, databases, edition, backup speed (docs/simulator.md)\n"
    "  --backup-ms MS      spread each backup's progress over MS milliseconds\n"
    "                      (default 3000)\n"
    "  --express           Express Edition: BACKUP ... WITH COMPRESSION fails (1844)\n"
    "  --encryption SETTING  off (the default: TLS for the login, or for the whole\n"
    "                      session when the client asks), on (TLS for the session),\n"
    "                      required (Force Encryption: ENCRYPT_REQ, TLS for the\n"
    "                      session) or not-supported (no TLS at all)\n"
    "  --force-encryption  the same as --encryption required\n"
    "  --strict            accept only TDS 8.0 connections (TLS first, ALPN tds/8.0);\n"
    "                      a clear pre-login is closed\n"
    "  --tls-cert FILE     the server certificate (PEM, chain after it) and\n"
    "  --tls-key FILE      its key; without them a self-signed certificate for\n"
    "                      localhost, 127.0.0.1 and ::1 is made at start\n"
    "  --hold-end FILE     each backup waits after \"100 percent processed.\" until\n"
    "                      FILE exists; after 20 s it fails with 3013 instead\n"
    "  --clock-file FILE   the wall clock (backup dates, GETDATE()) runs ahead by the\n"
    "                      whole number of seconds FILE holds (negative: behind),\n"
    "                      read at each use: tests move time without waiting\n"
    "  --packet-size N     the login answer sets packet size N (512 to 32767) and\n"
    "                      every later answer goes out in packets of N bytes\n"
    "  --tds-version V     the LOGINACK's TDS version: 7.1, 7.2, 7.3 or 7.4 (default)\n"
    "  --route             a gateway: logins on PORT are routed (ENVCHANGE type 20)\n"
    "                      to a second port on the same address, named in the log\n"
    "  --never-ack-attention  read a cancel (ATTENTION) and never acknowledge it\n"
    "  --browser-port N    a SQL Server Browser on UDP port N (0: a free one, named\n"
    "                      in the log; real hosts use 1434) that gives the port of\n"
    "  --instance NAME     this instance (default SQLSIM)\n"
    "  --keytab FILE       Windows logins with Kerberos: the keytab of the service\n"
    "                      principal MSSQLSvc/HOST:PORT (else KRB5_KTNAME)\n"
    "  --ntlm-users FILE   Windows logins with NTLM: DOMAIN:USER:PASSWORD lines\n"
    "                      (else NTLM_USER_FILE)\n"
    "  --windows-only      Windows Authentication mode: SQL logins fail with 18456\n"
    "  --extended-protection off|allowed|required  channel binding of Windows\n"
    "                      logins over TLS (default off)\n"
    "  --access-tokens FILE  accepted Entra ID access tokens: lines LOGIN TOKEN\n"
    "  --fedauth-required  answer FEDAUTHREQUIRED 1 to a client that offers an\n"
    "                      access token (a cloud-hosted server); its FEDAUTH must\n"
    "                      echo it\n"
    "  --s3-ca-file FILE   the CA certificates (PEM) the server trusts for the https\n"
    "                      of BACKUP TO URL = 's3://...' (default: the system's)\n"
    "  --url-size-divisor N  the objects of an s3:// backup hold its reported size\n"
    "                      divided by N (default 1); never smaller than the\n"
    "                      media header they begin with\n"
    "  --s3-read-gap-ms MS  RESTORE ... FROM URL = 's3://...' pauses MS milliseconds\n"
    "                      between two ranged GETs (default 0), so a cancel can\n"
    "                      come mid-read\n"
    "\n"
    "Logins: those of the scenario file; without any, login 'sa' with the\n"
    "password in SQLKEEP_SIM_PASSWORD.\n"
    "Backup paths map below the data folder: /x/y.bak to DIR/x/y.bak,\n"
    "C:\\Backups\\x.bak to DIR/C/Backups/x.bak, x.bak into the default backup\n"
    "folder /var/opt/mssql/data. Folders are never created by a backup: the\n"
    "data folder starts with the default backup folder and the scenario's\n"
    "folder lines.\n";

// ------------------------------------------------------------------ log

std::mutex g_log_mu;

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One line on standard error with the local time, whole even when several
// connection threads log at once.
void log_line(const char *fmt, ...) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char when[32];
    strftime(when, sizeof when, "%H:%M:%S", &local);
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_log_mu);
    fprintf(stderr, "sqlkeep-sim %s.%03ld %s\n", when, ts.tv_nsec / 1000000, text);
    fflush(stderr);
}

// Client-supplied text made safe for one log line: control characters as
// \n, \r, \t or \xNN, cut after `cap` bytes with a note of the full length.
std::string printable(const std::string &s, size_t cap = MAX_LOGGED_STATEMENT) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < cap; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    if (s.size() > cap) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The statement with the string literal after every WORD = replaced by ****.
std::string redact_after(const std::string &sql, const std::string &word) {
    const std::string low = lower(sql);
    std::string out;
    size_t from = 0;
    for (size_t at = low.find(word); at != std::string::npos;
         at = low.find(word, at + 1)) {
        size_t i = at + word.size();
        while (i < sql.size() && isspace(static_cast<unsigned char>(sql[i]))) i++;
        if (i >= sql.size() || sql[i] != '=') continue;
        i++;
        while (i < sql.size() && isspace(static_cast<unsigned char>(sql[i]))) i++;
        if (i < sql.size() && (sql[i] == 'N' || sql[i] == 'n')) i++;
        if (i >= sql.size() || sql[i] != '\'') continue;
        size_t end = i + 1;  // past the closing quote; '' inside is a quote
        while (end < sql.size()) {
            if (sql[end] == '\'' && end + 1 < sql.size() && sql[end + 1] == '\'') {
                end += 2;
                continue;
            }
            if (sql[end] == '\'') break;
            end++;
        }
        out += sql.substr(from, i + 1 - from) + "****'";
        from = end < sql.size() ? end + 1 : sql.size();
        at = from > 0 ? from - 1 : 0;
    }
    return out + sql.substr(from);
}

// The statement with the string literal after every PASSWORD = (as in
// CREATE LOGIN or ALTER LOGIN ... WITH PASSWORD = N'...') and SECRET = (as
// in CREATE CREDENTIAL ... SECRET = '...') replaced by ****, so that the log
// never holds a password or a key a client sent in a statement.
std::string redact_passwords(const std::string &sql) {
    return redact_after(redact_after(sql, "password"), "secret");
}

const char *encryption_name(int v) {
    switch (v) {
        case 0x00:
            return "ENCRYPT_OFF";
        case 0x01:
            return "ENCRYPT_ON";
        case 0x02:
            return "ENCRYPT_NOT_SUP";
        case 0x03:
            return "ENCRYPT_REQ";
        case -1:
            return "none";
        default:
            return "unknown";
    }
}

// ------------------------------------------------------------------ options

struct options {
    long port = 0;
    std::string bind = "127.0.0.1", data, scenario_file, hold_end;
    std::optional<int> backup_ms;
    bool express = false, force_encryption = false, strict = false, help = false;
    std::string encryption, tls_cert, tls_key;
    long packet_size = 0;
    uint32_t tds_version = 0x74000004;
    bool route = false, never_ack = false;
    std::optional<long> browser_port;
    std::string instance = "SQLSIM";
    std::string keytab, ntlm_users, access_tokens;
    bool windows_only = false;
    bool fedauth_required = false;
    tsrv::extended_protection ep = tsrv::extended_protection::off;
    std::string s3_ca_file;
    long url_size_divisor = 1;
    long s3_read_gap_ms = 0;
};

// The server setting of --encryption as its ENCRYPTION value, or -1.
int encryption_setting(const std::string &name) {
    if (name == "off") return 0x00;
    if (name == "on") return 0x01;
    if (name == "not-supported") return 0x02;
    if (name == "required") return 0x03;
    return -1;
}

bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return true;
}

bool parse_long(const std::string &s, long lo, long hi, long &out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

int usage_error(const std::string &why) {
    fprintf(stderr, "sqlkeep-sim: %s\nTry 'sqlkeep-sim --help'.\n", why.c_str());
    return EXIT_USAGE;
}

// Fills o from argv: 0, or EXIT_USAGE after saying why not.
int parse_args(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], name = a, value;
        bool inline_value = false;
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const bool takes_value = name == "--port" || name == "--bind" || name == "--data" ||
                                 name == "--scenario" || name == "--backup-ms" ||
                                 name == "--hold-end" || name == "--packet-size" || name == "--clock-file" ||
                                 name == "--tds-version" || name == "--browser-port" ||
                                 name == "--instance" || name == "--encryption" ||
                                 name == "--tls-cert" || name == "--tls-key" || name == "--keytab" ||
                                 name == "--ntlm-users" || name == "--extended-protection" ||
                                 name == "--access-tokens" || name == "--s3-ca-file" ||
                                 name == "--url-size-divisor" || name == "--s3-read-gap-ms";
        const bool is_flag = name == "--express" || name == "--force-encryption" || name == "--route" ||
                             name == "--never-ack-attention" || name == "--strict" || name == "--help" ||
                             name == "-h" || name == "--windows-only" || name == "--fedauth-required";
        if (!takes_value && !is_flag) return usage_error("unknown argument '" + a + "'");
        if (is_flag && inline_value) return usage_error("option " + name + " takes no value");
        if (takes_value && !inline_value) {
            if (i + 1 >= argc) return usage_error("option " + name + " needs a value");
            value = argv[++i];
        }
        if (takes_value && value.empty()) return usage_error("option " + name + " needs a value");
        long v = 0;
        if (name == "--port") {
            if (!parse_long(value, 0, 65535, v))
                return usage_error("--port needs a number from 0 to 65535, not '" + value + "'");
            o.port = v;
        } else if (name == "--backup-ms") {
            if (!parse_long(value, 0, 3600000, v))
                return usage_error("--backup-ms needs milliseconds from 0 to 3600000, not '" +
                                   value + "'");
            o.backup_ms = static_cast<int>(v);
        } else if (name == "--packet-size") {
            if (!parse_long(value, 512, 32767, v))
                return usage_error("--packet-size needs a number from 512 to 32767, not '" + value + "'");
            o.packet_size = v;
        } else if (name == "--tds-version") {
            const struct {
                const char *name;
                uint32_t be;
            } versions[] = {{"7.1", 0x71000001}, {"7.2", 0x72090002}, {"7.3", 0x730B0003}, {"7.4", 0x74000004}};
            bool known = false;
            for (const auto &ver : versions)
                if (value == ver.name) o.tds_version = ver.be, known = true;
            if (!known) return usage_error("--tds-version needs 7.1, 7.2, 7.3 or 7.4, not '" + value + "'");
        } else if (name == "--browser-port") {
            if (!parse_long(value, 0, 65535, v))
                return usage_error("--browser-port needs a number from 0 to 65535, not '" + value + "'");
            o.browser_port = v;
        } else if (name == "--instance") {
            if (value.size() > 32) return usage_error("--instance needs a name of at most 32 characters");
            o.instance = value;
        } else if (name == "--url-size-divisor") {
            if (!parse_long(value, 1, 1L << 30, v))
                return usage_error("--url-size-divisor needs a number from 1 to 1073741824, not '" + value + "'");
            o.url_size_divisor = v;
        } else if (name == "--s3-read-gap-ms") {
            if (!parse_long(value, 0, 60000, v))
                return usage_error("--s3-read-gap-ms needs a number from 0 to 60000, not '" + value + "'");
            o.s3_read_gap_ms = v;
        } else if (name == "--s3-ca-file") {
            o.s3_ca_file = value;
        } else if (name == "--route") {
            o.route = true;
        } else if (name == "--never-ack-attention") {
            o.never_ack = true;
        } else if (name == "--bind")
            o.bind = value;
        else if (name == "--data")
            o.data = value;
        else if (name == "--scenario")
            o.scenario_file = value;
        else if (name == "--hold-end")
            o.hold_end = value;
        else if (name == "--clock-file")
            tsrv::set_clock_file(value);
        else if (name == "--express")
            o.express = true;
        else if (name == "--force-encryption")
            o.force_encryption = true;
        else if (name == "--strict")
            o.strict = true;
        else if (name == "--encryption") {
            if (encryption_setting(value) < 0)
                return usage_error("--encryption needs off, on, required or not-supported, not '" +
                                   value + "'");
            o.encryption = value;
        } else if (name == "--extended-protection") {
            if (value == "off") o.ep = tsrv::extended_protection::off;
            else if (value == "allowed") o.ep = tsrv::extended_protection::allowed;
            else if (value == "required") o.ep = tsrv::extended_protection::required;
            else return usage_error("--extended-protection needs off, allowed or required, not '" + value + "'");
        } else if (name == "--keytab")
            o.keytab = value;
        else if (name == "--ntlm-users")
            o.ntlm_users = value;
        else if (name == "--access-tokens")
            o.access_tokens = value;
        else if (name == "--windows-only")
            o.windows_only = true;
        else if (name == "--fedauth-required")
            o.fedauth_required = true;
        else if (name == "--tls-cert")
            o.tls_cert = value;
        else if (name == "--tls-key")
            o.tls_key = value;
        else
            o.help = true;
    }
    return 0;
}

// mkdir -p: true when path is a folder afterwards.
bool make_folders(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool loopback(const std::string &addr) { return addr.rfind("127.", 0) == 0 || addr == "::1"; }

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (int rc = parse_args(argc, argv, o); rc != 0) return rc;
    if (o.help) {
        fputs(USAGE, stdout);
        return EXIT_OK;
    }
    unsigned char addr[sizeof(in6_addr)];
    if (inet_pton(AF_INET, o.bind.c_str(), addr) != 1 &&
        inet_pton(AF_INET6, o.bind.c_str(), addr) != 1)
        return usage_error("--bind needs a numeric IPv4 or IPv6 address, not '" + o.bind + "'");

    simtool::scenario sc;
    if (!o.scenario_file.empty()) {
        std::ifstream in(o.scenario_file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "sqlkeep-sim: cannot read scenario file '%s': %s\n",
                    o.scenario_file.c_str(), strerror(errno));
            return EXIT_USAGE;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int line = 0;
        std::string why;
        if (!simtool::parse_scenario(text, sc, line, why)) {
            fprintf(stderr, "sqlkeep-sim: %s line %d: %s\n", o.scenario_file.c_str(), line,
                    why.c_str());
            return EXIT_USAGE;
        }
    }
    if (sc.logins.empty() && !o.windows_only) {
        const char *pw = getenv("SQLKEEP_SIM_PASSWORD");
        if (!pw || !*pw) {
            fprintf(stderr,
                    "sqlkeep-sim: no login password: set SQLKEEP_SIM_PASSWORD to the password of "
                    "login 'sa', or give logins in a --scenario file (login NAME PASSWORD)\n");
            return EXIT_USAGE;
        }
        sc.logins.push_back({"sa", pw});
    }

    // The data folder, made absolute: every backup path maps below it.
    std::string data = o.data;
    if (data.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/sqlkeep-sim-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            fprintf(stderr, "sqlkeep-sim: cannot create a data folder from '%s': %s\n",
                    tmpl.c_str(), strerror(errno));
            return EXIT_FAIL;
        }
        data = buf.data();
    } else if (!make_folders(data)) {
        fprintf(stderr, "sqlkeep-sim: cannot use data folder '%s': %s\n", data.c_str(),
                strerror(errno));
        return EXIT_FAIL;
    }
    auto media = std::make_shared<simtool::folder_media>(data);
    // The folders the simulated server starts with; backups never make others.
    std::vector<std::string> folders = {tsrv::default_backup_folder};
    folders.insert(folders.end(), sc.folders.begin(), sc.folders.end());
    for (const std::string &f : folders) {
        if (!media->make_folder(f)) {
            fprintf(stderr, "sqlkeep-sim: cannot make folder '%s' below the data folder '%s'\n",
                    f.c_str(), data.c_str());
            return EXIT_FAIL;
        }
    }

    const sigset_t stop_signals = tsrv::block_stop_signals();  // before any thread starts

    tsrv::sim simulation;  // declared first: it outlives the server's threads
    if (!sc.databases.empty()) simulation.databases = sc.databases;
    if (sc.edition) simulation.edition = *sc.edition;
    if (sc.version) simulation.version = *sc.version;
    simulation.msdb_unreadable = sc.msdb_unreadable;
    simulation.pages_after_names = sc.pages_after_names;
    for (const auto &n : sc.not_preferred) {
        std::string l = n;
        for (char &ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        simulation.not_preferred.insert(l);
    }
    for (auto &d : simulation.databases)
        for (const auto &n : sc.read_only)
            if (strcasecmp(d.name.c_str(), n.c_str()) == 0) d.read_only = true;
    simulation.express = sc.express;
    if (!sc.certificates.empty())
        simulation.certificates = {sc.certificates.begin(), sc.certificates.end()};
    if (!sc.asymmetric_keys.empty())
        simulation.asymmetric_keys = {sc.asymmetric_keys.begin(), sc.asymmetric_keys.end()};
    if (!sc.credentials.empty())
        simulation.credentials = {sc.credentials.begin(), sc.credentials.end()};
    if (o.express) {
        simulation.edition = *simtool::edition_text("express");
        simulation.express = true;
    }
    simulation.backup_ms = o.backup_ms    ? *o.backup_ms
                           : sc.backup_ms ? *sc.backup_ms
                                          : DEFAULT_BACKUP_MS;
    simulation.media = media;
    simulation.url_ca_file = o.s3_ca_file;
    simulation.url_size_divisor = o.url_size_divisor;
    simulation.url_read_gap_ms = static_cast<int>(o.s3_read_gap_ms);
    simulation.s3_log = [](const std::string &line) { log_line("%s", line.c_str()); };
    const std::string hold_file = o.hold_end;
    if (!hold_file.empty()) {
        simulation.hold_end = [hold_file] {
            struct stat st;
            return stat(hold_file.c_str(), &st) == 0;
        };
    }
    if (o.force_encryption && !o.encryption.empty() && o.encryption != "required")
        return usage_error("--force-encryption and --encryption " + o.encryption + " disagree");
    if (o.tls_cert.empty() != o.tls_key.empty())
        return usage_error("--tls-cert and --tls-key go together");
    const int setting = o.force_encryption || (o.encryption.empty() && sc.force_encryption)
                            ? 0x03
                            : encryption_setting(o.encryption.empty() ? "off" : o.encryption);
    tsrv::tls_identity identity;
    if (!o.tls_cert.empty() &&
        (!read_file(o.tls_cert, identity.cert_pem) || !read_file(o.tls_key, identity.key_pem))) {
        fprintf(stderr, "sqlkeep-sim: cannot read the certificate '%s' or its key '%s': %s\n",
                o.tls_cert.c_str(), o.tls_key.c_str(), strerror(errno));
        return EXIT_USAGE;
    }
    const std::vector<simtool::login> logins = sc.logins;

    tsrv::server srv(false);
    srv.keep_records = false;
    srv.listen_port = static_cast<uint16_t>(o.port);
    srv.listen_address = o.bind;
    srv.on_log = [](const std::string &line) { log_line("%s", line.c_str()); };
    srv.encryption = setting;
    srv.strict_only = o.strict;
    srv.identity = identity;
    auto acceptor_slot = std::make_shared<std::shared_ptr<tsrv::auth_acceptor>>();
    const bool fedauth_required = o.fedauth_required;
    srv.on_prelogin = [setting, acceptor_slot, fedauth_required](const tsrv::request &r) {
        int answer = tsrv::negotiate_encryption(r.encryption, setting);
        log_line("connection %zu: pre-login%s, client encryption %s; answered %s%s", r.conn,
                 r.encrypted ? " (inside TLS)" : "", encryption_name(r.encryption),
                 encryption_name(answer), setting == 0x03 ? " (Force Encryption)" : "");
        // A client that can log in with an access token gets FEDAUTHREQUIRED
        // (0, or 1 with --fedauth-required) and a nonce, both to send back in
        // its FEDAUTH feature.
        if (r.fedauth_required == 1)
            return tsrv::answer(tsrv::prelogin_answer_fedauth(
                answer, fedauth_required ? 1 : 0, (*acceptor_slot)->prelogin_nonce(r.conn, fedauth_required)));
        return tsrv::answer(tsrv::prelogin_answer(answer));
    };
    const tsrv::sim *simp = &simulation;
    const uint32_t tds_version = o.tds_version;
    const long packet_size = o.packet_size;
    srv.answer_packet_size = static_cast<size_t>(packet_size);
    // Windows logins and access tokens: the acceptor reads the keytab and
    // the NTLM accounts from the environment, set here before any thread.
    if (!o.keytab.empty()) setenv("KRB5_KTNAME", ("FILE:" + o.keytab).c_str(), 1);
    if (!o.ntlm_users.empty()) setenv("NTLM_USER_FILE", o.ntlm_users.c_str(), 1);
    tsrv::auth_settings auth;
    auth.windows_only = o.windows_only;
    auth.ep = o.ep;
    auth.log = [](const std::string &line) { log_line("%s", line.c_str()); };
    if (!o.access_tokens.empty()) {
        std::string text;
        if (!read_file(o.access_tokens, text)) {
            fprintf(stderr, "sqlkeep-sim: cannot read %s\n", o.access_tokens.c_str());
            return EXIT_USAGE;
        }
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            size_t sp = line.find(' ');
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (sp != std::string::npos && sp > 0 && sp + 1 < line.size())
                auth.tokens[line.substr(sp + 1)] = line.substr(0, sp);
        }
    }
    auto acceptor = std::make_shared<tsrv::auth_acceptor>(auth);
    *acceptor_slot = acceptor;
    // The success answer of a login, whatever authenticated it, with the
    // tokens that go ahead of it (the last security token, FEATUREEXTACK);
    // the catalogue then reports the login and its scheme.
    tsrv::sim *sim_values = &simulation;
    tsrv::auth_acceptor *auth_of = acceptor.get();
    tsrv::login_finisher finish = [simp, sim_values, auth_of, tds_version, packet_size](
                                      const tsrv::request &r, const std::string &login_name,
                                      const std::vector<uint8_t> &before) {
        auto refuse = [&](const char *why, std::vector<uint8_t> ahead) {
            log_line("connection %zu: login failed for user '%s' (%s)", r.conn,
                     printable(login_name, 256).c_str(), why);
            tsrv::plan p = tsrv::answer(tsrv::cat({ahead, tsrv::login_failed(login_name)}));
            p.push_back(tsrv::do_close());
            return p;
        };
        // The login's database: master unless the client names another.
        std::string db = r.database.empty() ? "master" : r.database;
        bool can_open = false;
        for (const char *sys : {"master", "model", "msdb", "tempdb"})
            if (lower(db) == sys) can_open = true, db = sys;
        for (const auto &d : simp->databases)
            if (lower(d.name) == lower(db) && d.online) can_open = true, db = d.name;
        if (!can_open)
            return refuse("cannot open its database",
                          tsrv::error(4060,
                                      "Cannot open database \"" + r.database +
                                          "\" requested by the login. The login failed.",
                                      11, 1));
        log_line("connection %zu: login ok for user '%s' (database '%s', application '%s')", r.conn,
                 printable(login_name, 256).c_str(), printable(db, 256).c_str(),
                 printable(r.app_name, 256).c_str());
        // The version both sides speak: an older client's (TDS 7.1) or ours.
        const uint32_t agreed = std::min(r.tds_version, tds_version);
        std::vector<uint8_t> ok = tsrv::cat({before, tsrv::login_ok_version(agreed, db)});
        tsrv::session_values who = sim_values->session_of(r.conn);
        who.login = login_name;
        who.auth_scheme = auth_of->auth_scheme(r.conn);
        who.database = db;
        sim_values->set_session(r.conn, who);
        if (packet_size > 0) {
            // The last ENVCHANGE before the DONE says 4096: say the size instead.
            std::vector<uint8_t> from = tsrv::env_packet_size("4096", "4096");
            std::vector<uint8_t> to = tsrv::env_packet_size(std::to_string(packet_size), "4096");
            auto at = std::search(ok.begin(), ok.end(), from.begin(), from.end());
            if (at != ok.end()) {
                size_t pos = static_cast<size_t>(at - ok.begin());
                ok.erase(ok.begin() + static_cast<long>(pos), ok.begin() + static_cast<long>(pos + from.size()));
                ok.insert(ok.begin() + static_cast<long>(pos), to.begin(), to.end());
            }
        }
        return tsrv::answer(ok);
    };
    srv.on_login = [logins, acceptor, finish](const tsrv::request &r) {
        bool sql = false;
        tsrv::plan p = acceptor->on_login(r, finish, sql);
        if (!sql) {
            if (!r.sspi.empty() || r.fedauth)
                log_line("connection %zu: %s login", r.conn, r.fedauth ? "access token" : "Windows");
            else
                log_line("connection %zu: login failed for user '%s' (Windows Authentication mode)", r.conn,
                         printable(r.user, 256).c_str());
            return p;
        }
        auto refuse = [&](const char *why) {
            log_line("connection %zu: login failed for user '%s' (%s)", r.conn,
                     printable(r.user, 256).c_str(), why);
            tsrv::plan q = tsrv::answer(tsrv::login_failed(r.user));
            q.push_back(tsrv::do_close());
            return q;
        };
        const simtool::login *found = nullptr;
        for (const auto &l : logins)
            if (lower(l.user) == lower(r.user)) found = &l;  // login names ignore case
        if (!found) return refuse("no such login");
        if (found->password != r.password) return refuse("password mismatch");
        acceptor->sql_login(r.conn, found->user);
        return finish(r, r.user, {});
    };
    srv.on_sspi = [acceptor, finish](const tsrv::request &r) { return acceptor->on_sspi(r, finish); };
    simulation.install(srv);
    // An ended connection's login goes with its values and transaction.
    auto sim_closed = srv.on_close;
    srv.on_close = [sim_closed, acceptor](size_t conn) {
        acceptor->forget(conn);
        if (sim_closed) sim_closed(conn);
    };
    tsrv::sim *simw = &simulation;
    srv.on_batch = [simw](const tsrv::request &r) {
        log_line("connection %zu: statement: %s", r.conn,
                 printable(redact_passwords(r.sql)).c_str());
        return simw->answer_batch(r.sql, r.conn);
    };
    srv.on_other = [simw](const tsrv::request &r) {
        if (r.type == 0x0E)
            log_line("connection %zu: transaction manager request", r.conn);
        else
            log_line("connection %zu: request of type 0x%02X%s (not simulated)", r.conn, r.type,
                     r.type == 0x03 ? ", remote procedure call" : "");
        return simw->answer_other(r);
    };
    const bool never_ack = o.never_ack;
    srv.on_attention = [never_ack](const tsrv::request &r) {
        log_line("connection %zu: attention (cancel)%s", r.conn, never_ack ? ", never acknowledged" : "");
        if (never_ack) return tsrv::plan{tsrv::do_silent()};
        return tsrv::answer(tsrv::done(tsrv::DONE_ATTN));
    };

    // --route: the port printed first is a gateway that routes every login
    // to a second server with the same hooks.
    std::unique_ptr<tsrv::server> routed;
    if (o.route) {
        routed = std::make_unique<tsrv::server>(false);
        routed->keep_records = false;
        routed->listen_address = o.bind;
        routed->on_log = srv.on_log;
        routed->on_prelogin = srv.on_prelogin;
        routed->on_login = srv.on_login;
        routed->on_sspi = srv.on_sspi;
        routed->on_batch = srv.on_batch;
        routed->on_attention = srv.on_attention;
        routed->on_other = srv.on_other;
        // The sessions live on the second server; the gateway's connections
        // (numbered on their own) hold none.
        routed->on_close = srv.on_close;
        srv.on_close = nullptr;
        routed->answer_packet_size = srv.answer_packet_size;
        if (!routed->start()) return EXIT_FAIL;
        const std::string to = o.bind;
        const uint16_t to_port = routed->port();
        srv.on_login = [to, to_port](const tsrv::request &r) {
            log_line("connection %zu: login routed to %s port %u", r.conn, to.c_str(), to_port);
            return tsrv::answer(tsrv::cat({tsrv::env_database("master", ""), tsrv::loginack(),
                                           tsrv::env_routing(to, to_port), tsrv::done()}));
        };
    }

    if (!srv.start()) return EXIT_FAIL;
    std::unique_ptr<tsrv::browser_responder> browser;
    if (o.browser_port) {
        uint16_t tcp = routed ? routed->port() : srv.port();
        browser = std::make_unique<tsrv::browser_responder>(std::map<std::string, uint16_t>{{o.instance, tcp}}, false);
        browser->listen_port = static_cast<uint16_t>(*o.browser_port);
        browser->listen_address = o.bind;
        if (!browser->start()) return EXIT_FAIL;
    }

    std::string shown =
        srv.address().find(':') != std::string::npos ? "[" + srv.address() + "]" : srv.address();
    printf("listening on %s:%u\n", shown.c_str(), srv.port());
    fflush(stdout);

    log_line("SQL Server %s %s on %s:%u%s", simulation.version.c_str(), simulation.edition.c_str(),
             shown.c_str(), srv.port(),
             loopback(srv.address()) ? "" : " (beyond loopback: its logins are fixtures)");
    log_line("data folder %s (backup paths map below it)", media->root().c_str());
    for (const std::string &f : folders)
        log_line("folder %s%s", printable(f, 256).c_str(),
                 f == tsrv::default_backup_folder ? " (the default backup folder)" : "");
    std::string names;
    for (const auto &l : logins) names += (names.empty() ? "" : ", ") + printable(l.user, 256);
    log_line("logins: %s", names.c_str());
    for (const auto &d : simulation.databases)
        log_line("database %s: %d MB, %s%s%s", printable(d.name, 256).c_str(), d.size_mb,
                 d.recovery.c_str(), !d.online ? ", offline" : d.restoring ? ", restoring" : "",
                 d.damaged_page > 0 ? (", damaged page " + std::to_string(d.damaged_page)).c_str() : "");
    log_line(
        "backups take %d ms%s%s", simulation.backup_ms,
        simulation.express ? "; COMPRESSION refused (Express Edition)" : "",
        hold_file.empty() ? "" : ("; each holds its end until " + hold_file + " exists").c_str());
    static const char *const setting_text[] = {
        "off (TLS for the login, or the session when asked)", "on (TLS for the session)",
        "not supported (no TLS)", "required (Force Encryption: TLS for the session)"};
    log_line("encryption %s%s; certificate %s", setting_text[setting],
             o.strict ? ", strict (TDS 8.0) connections only" : "",
             o.tls_cert.empty() ? "self-signed, made at start" : o.tls_cert.c_str());
    if (routed) log_line("routing: logins go to port %u", routed->port());
    if (browser)
        log_line("SQL Server Browser on UDP port %u: instance %s at TCP port %u", browser->port(),
                 printable(o.instance, 64).c_str(), routed ? routed->port() : srv.port());
    if (packet_size > 0) log_line("packet size %ld", packet_size);
    if (o.never_ack) log_line("cancels (ATTENTION) are never acknowledged");

    int sig = 0;
    sigwait(&stop_signals, &sig);
    log_line("stopping (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
    if (browser) browser->stop();
    srv.stop();
    if (routed) routed->stop();
    return EXIT_OK;
}
