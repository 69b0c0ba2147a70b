// Backup files below the simulator's data folder: path mapping with its
// containment checks, and the text format of the files. File-system calls
// only; no sockets.
#include "media.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace simtool {

using tsrv::media_error;
using tsrv::media_set;

namespace {

constexpr size_t max_media_bytes = 16u << 20;  // a file of ours is a few hundred bytes per set

// Database names may hold any character: spaces, '%', '=' and control
// characters travel as %XX.
std::string escape_name(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == '%' || c == '=' || c == 0x7F) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A part of a list value (files=a|b|D|8,...): escape_name's escapes and the list's separators.
std::string escape_part(const std::string &s) {
    std::string out;
    for (char c : escape_name(s)) {
        if (c == ',' || c == '|') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return parts;
}

bool digits_of(const std::string &s, uint64_t &out, size_t max = 19) {
    if (s.empty() || s.size() > max || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return true;
}

bool unescape_name(const std::string &s, std::string &out) {
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
        out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

std::string utc_now() {
    time_t t = time(nullptr);
    tm u{};
    gmtime_r(&t, &u);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
    return buf;
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writable for this process and not read-only for everyone.
bool writable(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && (st.st_mode & 0222) != 0 && access(p.c_str(), W_OK) == 0;
}

bool resolve(const std::string &p, std::string &out) {
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf)) return false;
    out = buf;
    return true;
}

// The statement path's components: drive letter as a folder, a URL below
// url/SCHEME/, empty and "." components dropped, a bare or relative name
// below the default backup folder (where a real server puts it). False for
// ".." or a NUL character.
bool components(const std::string &path, std::vector<std::string> &out) {
    out.clear();
    // A URL target (https://account/container/x.bak, s3://host/bucket/x.bak)
    // goes below url/SCHEME/ and then its host and path.
    const size_t colon = path.find("://");
    const bool url = colon != std::string::npos && colon > 0 && path.find_first_of("/\\") == colon + 1;
    std::string rest = path;
    if (url) {
        std::string scheme = path.substr(0, colon);
        for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
            return false;
        out.push_back("url");
        out.push_back(scheme);
        rest = path.substr(colon + 3);
    }
    const bool relative = !url && !path.empty() && path[0] != '/' && path[0] != '\\' &&
                          !(path.size() >= 2 && path[1] == ':' &&
                            std::isalpha(static_cast<unsigned char>(path[0])));
    if (relative && !components(tsrv::default_backup_folder, out)) return false;
    std::string cur;
    std::vector<std::string> raw;
    for (char c : rest) {
        if (c == '/' || c == '\\') {
            raw.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    raw.push_back(cur);
    for (size_t i = 0; i < raw.size(); i++) {
        std::string c = raw[i];
        if (c.find('\0') != std::string::npos || c == "..") return false;
        // "C:" (or "C:name", drive-relative) at the front: the drive as a folder.
        if (i == 0 && !relative && !url && c.size() >= 2 && c[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(c[0]))) {
            out.push_back(
                std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])))));
            c = c.substr(2);
        }
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return true;
}

}  // namespace

std::string format_media(const std::vector<media_set> &sets) {
    std::string out = std::string(media_mark) + "\n";
    out += "# Written by sqlkeep-sim, a simulated SQL Server. Not a SQL Server backup.\n";
    std::string when = utc_now();
    for (size_t i = 0; i < sets.size(); i++) {
        const media_set &s = sets[i];
        out += "set position=" + std::to_string(i + 1) + " written=" + when +
               " database=" + escape_name(s.database) + " pages=" + std::to_string(s.pages) +
               " compressed=" + (s.compressed ? "1" : "0") +
               " copy_only=" + (s.copy_only ? "1" : "0") + " damaged=" + (s.damaged ? "1" : "0") +
               " type=" + std::string(1, s.type) + " checksum=" + (s.checksum ? "1" : "0") +
               " family=" + std::to_string(s.family) + "of" + std::to_string(s.families) +
               " media=" + std::to_string(s.media_id);
        // What the headers of a restore read back.
        out += " lsns=" + std::to_string(s.first_lsn) + "," + std::to_string(s.last_lsn) + "," +
               std::to_string(s.checkpoint_lsn) + "," + std::to_string(s.database_backup_lsn) +
               " started=" + std::to_string(s.started_ms) + " finished=" + std::to_string(s.finished_ms) +
               " set=" + escape_name(s.set_guid.empty() ? "-" : s.set_guid) +
               " family_guid=" + escape_name(s.family_guid.empty() ? "-" : s.family_guid) +
               " fork=" + escape_name(s.fork_guid.empty() ? "-" : s.fork_guid) + " recovery=" + escape_name(s.recovery) +
               " inconsistent=" + (s.inconsistent ? "1" : "0");
        std::string files;
        for (const media_set::file &f : s.files)
            files += (files.empty() ? "" : ",") + escape_part(f.logical) + "|" + escape_part(f.physical) + "|" +
                     std::string(1, f.type) + "|" + std::to_string(f.pages);
        if (!files.empty()) out += " files=" + files;
        out += "\n";
    }
    return out;
}

bool parse_media(const std::string &text, std::vector<media_set> &sets) {
    sets.clear();
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return false;  // every line of ours ends in a newline
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            if (line != media_mark) return false;
            first = false;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("set ", 0) != 0) return false;
        std::map<std::string, std::string> kv;
        size_t i = 4;
        while (i < line.size()) {
            size_t sp = line.find(' ', i);
            std::string word = line.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
            i = sp == std::string::npos ? line.size() : sp + 1;
            size_t eq = word.find('=');
            if (eq == std::string::npos || eq == 0) return false;
            kv[word.substr(0, eq)] = word.substr(eq + 1);
        }
        media_set s;
        auto flag = [&](const char *k, bool &v) {
            auto it = kv.find(k);
            if (it == kv.end() || (it->second != "0" && it->second != "1")) return false;
            v = it->second == "1";
            return true;
        };
        auto pos_it = kv.find("position"), pages_it = kv.find("pages"), db_it = kv.find("database");
        if (pos_it == kv.end() || pos_it->second != std::to_string(sets.size() + 1)) return false;
        if (db_it == kv.end() || !unescape_name(db_it->second, s.database) || s.database.empty())
            return false;
        if (pages_it == kv.end() || pages_it->second.empty() ||
            pages_it->second.find_first_not_of("0123456789") != std::string::npos ||
            pages_it->second.size() > 18)
            return false;
        s.pages = std::strtoll(pages_it->second.c_str(), nullptr, 10);
        if (!flag("compressed", s.compressed) || !flag("copy_only", s.copy_only) ||
            !flag("damaged", s.damaged))
            return false;
        // The backup kind and the media set's families; a file written before
        // they were kept holds one full set of one family.
        if (auto it = kv.find("type"); it != kv.end()) {
            if (it->second != "D" && it->second != "I" && it->second != "L") return false;
            s.type = it->second[0];
        }
        if (kv.count("checksum") && !flag("checksum", s.checksum)) return false;
        if (auto it = kv.find("family"); it != kv.end()) {
            int f = 0, n = 0;
            char tail = 0;
            if (sscanf(it->second.c_str(), "%dof%d%c", &f, &n, &tail) != 2 || f < 1 || n < f || n > 64)
                return false;
            s.family = f;
            s.families = n;
        }
        if (auto it = kv.find("media"); it != kv.end()) {
            if (it->second.empty() || it->second.size() > 19 ||
                it->second.find_first_not_of("0123456789") != std::string::npos)
                return false;
            s.media_id = std::strtoull(it->second.c_str(), nullptr, 10);
        }
        // Restore metadata: absent from files written before it was kept.
        if (auto it = kv.find("lsns"); it != kv.end()) {
            auto l = split(it->second, ',');
            if (l.size() != 4 || !digits_of(l[0], s.first_lsn) || !digits_of(l[1], s.last_lsn) ||
                !digits_of(l[2], s.checkpoint_lsn) || !digits_of(l[3], s.database_backup_lsn))
                return false;
        }
        for (auto [key, field] : {std::pair<const char *, int64_t *>{"started", &s.started_ms}, {"finished", &s.finished_ms}}) {
            auto it = kv.find(key);
            if (it == kv.end()) continue;
            uint64_t v = 0;
            if (!digits_of(it->second, v, 15)) return false;
            *field = static_cast<int64_t>(v);
        }
        for (auto [key, field] : {std::pair<const char *, std::string *>{"set", &s.set_guid},
                                  {"family_guid", &s.family_guid}, {"fork", &s.fork_guid}, {"recovery", &s.recovery}}) {
            auto it = kv.find(key);
            if (it == kv.end()) continue;
            if (!unescape_name(it->second, *field)) return false;
            if (*field == "-") field->clear();
        }
        if (kv.count("inconsistent") && !flag("inconsistent", s.inconsistent)) return false;
        if (auto it = kv.find("files"); it != kv.end()) {
            for (const std::string &entry : split(it->second, ',')) {
                auto p = split(entry, '|');
                media_set::file f;
                uint64_t pages = 0;
                if (p.size() != 4 || !unescape_name(p[0], f.logical) || !unescape_name(p[1], f.physical) ||
                    (p[2] != "D" && p[2] != "L") || !digits_of(p[3], pages, 18))
                    return false;
                f.type = p[2][0];
                f.pages = static_cast<int64_t>(pages);
                s.files.push_back(f);
            }
        }
        sets.push_back(s);
    }
    return !first;
}

folder_media::folder_media(std::string root) : root_(std::move(root)) {
    std::string r;
    if (resolve(root_, r)) root_ = r;
}

bool folder_media::inside(const std::string &resolved) const {
    if (root_ == "/") return true;
    return resolved == root_ || resolved.compare(0, root_.size() + 1, root_ + "/") == 0;
}

media_error folder_media::locate(const std::string &path, std::string &file) const {
    std::vector<std::string> parts;
    if (!components(path, parts) || parts.empty()) return media_error::access_denied;
    std::string dir = root_;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        std::string next = dir + "/" + parts[i];
        struct stat st;
        // A server's file system: a folder that is not there is an error, never made.
        if (lstat(next.c_str(), &st) != 0)
            return errno == EACCES ? media_error::access_denied : media_error::path_not_found;
        // Every existing level is resolved, so a link that leads out is caught.
        std::string r;
        if (!resolve(next, r)) return media_error::access_denied;  // a dangling link
        if (!inside(r)) return media_error::access_denied;
        if (!is_dir(r)) return media_error::path_not_found;
        dir = r;
    }
    std::string target = dir + "/" + parts.back();
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
        std::string r;
        // A dangling link would create its target wherever it points: refused.
        if (!resolve(target, r) || !inside(r) || is_dir(r)) return media_error::access_denied;
        target = r;
    }
    file = target;
    return media_error::ok;
}

bool folder_media::make_folder(const std::string &folder) {
    std::vector<std::string> parts;
    if (!components(folder, parts)) return false;
    std::string dir = root_;
    for (const std::string &p : parts) {
        dir += "/" + p;
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
        std::string r;
        if (!resolve(dir, r) || !inside(r) || !is_dir(r)) return false;
    }
    return true;
}

media_error folder_media::prepare(const std::string &path) {
    // Object storage has no folders: a URL's container path is made below
    // url/ (a disk path's folders never are).
    if (size_t colon = path.find("://"); colon != std::string::npos && colon > 0) {
        size_t last = path.find_last_of('/');
        if (last > colon + 2) make_folder(path.substr(0, last));
    }
    std::string file;
    media_error e = locate(path, file);
    if (e != media_error::ok) return e;
    struct stat st;
    bool exists = stat(file.c_str(), &st) == 0;
    std::string dir = file.substr(0, file.rfind('/'));
    if (dir.empty()) dir = "/";
    if (exists ? !writable(file) : !writable(dir)) return media_error::access_denied;
    return media_error::ok;
}

media_error folder_media::read(const std::string &path, std::vector<media_set> &sets) {
    sets.clear();
    std::string file;
    media_error e = locate(path, file);
    if (e != media_error::ok) return e;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? media_error::file_not_found : media_error::access_denied;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return media_error::access_denied;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max_media_bytes) break;
        // Anything that does not start with the mark is not ours: stop early.
        size_t k = std::min(text.size(), strlen(media_mark));
        if (text.compare(0, k, media_mark, k) != 0) break;
    }
    close(fd);
    if (n < 0) return media_error::access_denied;
    if (text.size() > max_media_bytes || !parse_media(text, sets)) {
        sets.clear();
        return media_error::not_media;
    }
    return media_error::ok;
}

bool folder_media::write(const std::string &path, const std::vector<media_set> &sets,
                         std::string &os_error) {
    media_error e = prepare(path);
    std::string file;
    if (e == media_error::ok) e = locate(path, file);
    if (e != media_error::ok) {
        os_error = tsrv::os_error_text(e);
        return false;
    }
    std::string text = format_media(sets);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<size_t>(w);
        }
        if (close(fd) != 0 && err == 0) err = errno;
    }
    if (err == 0) return true;
    os_error = err == ENOSPC || err == EDQUOT ? "112(There is not enough space on the disk.)"
                                              : "5(Access is denied.)";
    return false;
}

media_error folder_media::remove(const std::string &path) {
    std::string file;
    media_error e = locate(path, file);
    if (e != media_error::ok) return e;
    // Only backup media goes: the sets are read first, as the server reads
    // the file's header.
    std::vector<tsrv::media_set> sets;
    e = read(path, sets);
    if (e != media_error::ok) return e;
    if (unlink(file.c_str()) != 0) return errno == ENOENT ? media_error::file_not_found : media_error::access_denied;
    return media_error::ok;
}

}  // namespace simtool
