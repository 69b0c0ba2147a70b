// The S3 backup object's media header (s3_media.h): written as lines of
// key=value words, read back strictly (every key once, in its order, the
// checksum over the bytes before the end line). No I/O here.
#include "s3_media.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tsrv::s3 {

namespace {

constexpr const char *mark = "SQLKEEP-SIM S3 MEDIA ";
// A header longer than this is not one (a set line and its files take a
// few hundred bytes; a media family holds at most a few hundred sets).
constexpr size_t max_header = 1 << 20;

uint64_t fnv1a(const uint8_t *p, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

std::string hex16(uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

std::string encode_value(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == '%' || c == '=') {
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool decode_value(const std::string &s, std::string &out) {
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int a = hex_digit(s[i + 1]), b = hex_digit(s[i + 2]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a << 4 | b);
        i += 2;
    }
    return true;
}

// One line: its first word and its key=value words, in order.
struct line {
    std::string verb;
    std::vector<std::pair<std::string, std::string>> kv;
};

std::string format_line(const line &l) {
    std::string out = l.verb;
    for (const auto &[k, v] : l.kv) out += " " + k + "=" + encode_value(v);
    return out + "\n";
}

bool split_line(const std::string &text, line &out) {
    out = {};
    size_t at = 0;
    bool first = true;
    while (at <= text.size()) {
        size_t sp = text.find(' ', at);
        if (sp == std::string::npos) sp = text.size();
        const std::string word = text.substr(at, sp - at);
        if (word.empty()) return false;
        if (first) {
            out.verb = word;
            first = false;
        } else {
            const size_t eq = word.find('=');
            std::string v;
            if (eq == std::string::npos || eq == 0 || !decode_value(word.substr(eq + 1), v))
                return false;
            out.kv.emplace_back(word.substr(0, eq), v);
        }
        at = sp + 1;
    }
    return !first;
}

// Reads a line's values in the order they must come.
struct reader {
    const line &l;
    size_t i = 0;
    bool ok = true;
    const std::string *next(const char *key) {
        if (!ok || i >= l.kv.size() || l.kv[i].first != key) {
            ok = false;
            return nullptr;
        }
        return &l.kv[i++].second;
    }
    void text(const char *key, std::string &v) {
        if (const std::string *s = next(key)) v = *s;
    }
    template <typename T>
    void number(const char *key, T &v) {
        const std::string *s = next(key);
        if (!s) return;
        if (s->empty() || s->size() > 20 ||
            s->find_first_not_of("-0123456789") != std::string::npos) {
            ok = false;
            return;
        }
        char *e = nullptr;
        const long long n = std::strtoll(s->c_str(), &e, 10);
        if (*e != '\0') ok = false;
        v = static_cast<T>(n);
    }
    void unsigned_number(const char *key, uint64_t &v) {
        const std::string *s = next(key);
        if (!s) return;
        if (s->empty() || s->size() > 20 ||
            s->find_first_not_of("0123456789") != std::string::npos) {
            ok = false;
            return;
        }
        v = std::strtoull(s->c_str(), nullptr, 10);
    }
    void flag(const char *key, bool &v) {
        const std::string *s = next(key);
        if (!s) return;
        if (*s != "0" && *s != "1") ok = false;
        v = *s == "1";
    }
    void kind(const char *key, char &v, const char *allowed) {
        const std::string *s = next(key);
        if (!s) return;
        if (s->size() != 1 || !std::strchr(allowed, (*s)[0]))
            ok = false;
        else
            v = (*s)[0];
    }
    bool done() const { return ok && i == l.kv.size(); }
};

line set_line(const media_set &s, size_t position) {
    auto b = [](bool v) { return std::string(v ? "1" : "0"); };
    return {"set",
            {{"position", std::to_string(position)},
             {"type", std::string(1, s.type)},
             {"database", s.database},
             {"families", std::to_string(s.families)},
             {"family", std::to_string(s.family)},
             {"media", std::to_string(s.media_id)},
             {"pages", std::to_string(s.pages)},
             {"first_lsn", std::to_string(s.first_lsn)},
             {"last_lsn", std::to_string(s.last_lsn)},
             {"checkpoint_lsn", std::to_string(s.checkpoint_lsn)},
             {"database_backup_lsn", std::to_string(s.database_backup_lsn)},
             {"started_ms", std::to_string(s.started_ms)},
             {"finished_ms", std::to_string(s.finished_ms)},
             {"set_guid", s.set_guid},
             {"family_guid", s.family_guid},
             {"fork_guid", s.fork_guid},
             {"recovery", s.recovery},
             {"compressed", b(s.compressed)},
             {"copy_only", b(s.copy_only)},
             {"checksum", b(s.checksum)},
             {"damaged", b(s.damaged)},
             {"inconsistent", b(s.inconsistent)},
             {"files", std::to_string(s.files.size())}}};
}

}  // namespace

std::string format_header(const media_header &h) {
    std::string out = mark + hex16(h.seed) + "\n";
    out += format_line(
        {"object",
         {{"bytes", std::to_string(h.object_bytes)}, {"sets", std::to_string(h.sets.size())}}});
    for (size_t k = 0; k < h.sets.size(); k++) {
        const media_set &s = h.sets[k];
        out += format_line(set_line(s, k + 1));
        for (const media_set::file &f : s.files)
            out += format_line({"file",
                                {{"logical", f.logical},
                                 {"physical", f.physical},
                                 {"type", std::string(1, f.type)},
                                 {"pages", std::to_string(f.pages)}}});
    }
    const uint64_t sum = fnv1a(reinterpret_cast<const uint8_t *>(out.data()), out.size());
    return out + "end fnv=" + hex16(sum) + "\n";
}

long parse_header(const uint8_t *p, const uint8_t *end, media_header &out) {
    out = {};
    const size_t avail = static_cast<size_t>(end - p);
    const size_t mark_len = std::strlen(mark);
    if (std::memcmp(p, mark, std::min(avail, mark_len)) != 0) return -1;
    // The lines up to "end ...\n".
    std::vector<std::string> lines;
    size_t at = 0, end_at = std::string::npos;
    for (;;) {
        const void *nl = at < avail ? std::memchr(p + at, '\n', avail - at) : nullptr;
        if (!nl) return avail >= max_header ? -1 : 0;
        const size_t stop = static_cast<size_t>(static_cast<const uint8_t *>(nl) - p);
        lines.emplace_back(reinterpret_cast<const char *>(p + at), stop - at);
        if (lines.back().compare(0, 4, "end ") == 0) {
            end_at = at;
            at = stop + 1;
            break;
        }
        at = stop + 1;
        if (at >= max_header) return -1;
    }
    // The first line: the mark and the seed.
    const std::string &first = lines.front();
    if (first.size() != mark_len + 16 ||
        first.find_first_not_of("0123456789abcdef", mark_len) != std::string::npos)
        return -1;
    out.seed = std::strtoull(first.c_str() + mark_len, nullptr, 16);
    // The end line: the checksum of every byte before it.
    line l;
    if (!split_line(lines.back(), l) || l.verb != "end" || l.kv.size() != 1 ||
        l.kv[0].first != "fnv" || l.kv[0].second != hex16(fnv1a(p, end_at)))
        return -1;
    if (lines.size() < 3 || !split_line(lines[1], l) || l.verb != "object") return -1;
    size_t nsets = 0;
    {
        reader r{l};
        r.number("bytes", out.object_bytes);
        r.number("sets", nsets);
        if (!r.done() || out.object_bytes < static_cast<int64_t>(at)) return -1;
    }
    size_t i = 2;
    for (size_t k = 0; k < nsets; k++) {
        if (i + 1 >= lines.size() || !split_line(lines[i++], l) || l.verb != "set") return -1;
        media_set s;
        size_t position = 0, nfiles = 0;
        reader r{l};
        r.number("position", position);
        r.kind("type", s.type, "DIL");
        r.text("database", s.database);
        r.number("families", s.families);
        r.number("family", s.family);
        r.unsigned_number("media", s.media_id);
        r.number("pages", s.pages);
        r.unsigned_number("first_lsn", s.first_lsn);
        r.unsigned_number("last_lsn", s.last_lsn);
        r.unsigned_number("checkpoint_lsn", s.checkpoint_lsn);
        r.unsigned_number("database_backup_lsn", s.database_backup_lsn);
        r.number("started_ms", s.started_ms);
        r.number("finished_ms", s.finished_ms);
        r.text("set_guid", s.set_guid);
        r.text("family_guid", s.family_guid);
        r.text("fork_guid", s.fork_guid);
        r.text("recovery", s.recovery);
        r.flag("compressed", s.compressed);
        r.flag("copy_only", s.copy_only);
        r.flag("checksum", s.checksum);
        r.flag("damaged", s.damaged);
        r.flag("inconsistent", s.inconsistent);
        r.number("files", nfiles);
        if (!r.done() || position != k + 1 || s.families < 1 || s.family < 1 ||
            s.family > s.families || nfiles > lines.size())
            return -1;
        for (size_t j = 0; j < nfiles; j++) {
            if (i + 1 >= lines.size() || !split_line(lines[i++], l) || l.verb != "file") return -1;
            media_set::file f;
            reader fr{l};
            fr.text("logical", f.logical);
            fr.text("physical", f.physical);
            fr.kind("type", f.type, "DL");
            fr.number("pages", f.pages);
            if (!fr.done()) return -1;
            s.files.push_back(f);
        }
        out.sets.push_back(s);
    }
    if (i + 1 != lines.size() || out.sets.empty()) return -1;
    return static_cast<long>(at);
}

void expected_bytes(const media_header &h, const std::string &head, int64_t offset, uint8_t *out,
                    size_t len) {
    fill(h.seed, offset, out, len);
    for (size_t i = 0; i < len; i++) {
        const int64_t pos = offset + static_cast<int64_t>(i);
        if (pos >= static_cast<int64_t>(head.size())) break;
        out[i] = static_cast<uint8_t>(head[static_cast<size_t>(pos)]);
    }
}

}  // namespace tsrv::s3
