// Single-byte and double-byte strings of a collation's code page to UTF-8.
// A collation (MS-TDS 2.2.5.1.2) names its code page through its sort id (the
// SQL collations) or its locale id (the Windows collations); the bytes are
// converted by the C library's iconv. No socket calls, no state beyond a
// small pool of open converters shared by the threads under one lock.
#include <errno.h>
#include <iconv.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

// Code page of a SQL collation's sort id (the sort orders of the SQL
// collations, SQL_Latin1_General_CP1_CI_AS being 52), 0 when the id is not
// one of them: the locale then decides.
uint16_t sort_id_codepage(uint8_t id) {
    if (id >= 30 && id <= 34) return 437;
    if ((id >= 40 && id <= 44) || id == 49 || (id >= 55 && id <= 61)) return 850;
    if ((id >= 50 && id <= 54) || (id >= 71 && id <= 75) || (id >= 183 && id <= 186)) return 1252;
    if (id >= 80 && id <= 98) return 1250;
    if (id >= 104 && id <= 108) return 1251;
    if ((id >= 112 && id <= 114) || (id >= 120 && id <= 124)) return 1253;
    if (id >= 128 && id <= 130) return 1254;
    if (id >= 136 && id <= 138) return 1255;
    if (id >= 144 && id <= 146) return 1256;
    if (id >= 152 && id <= 160) return 1257;
    return 0;
}

// ANSI code page of a Windows locale id: its primary language decides, the
// Chinese locales by their sublanguage, Serbian and Bosnian by script.
uint16_t lcid_codepage(uint32_t lcid) {
    switch (lcid) {
        case 0x0804: case 0x1004: return 936;           // Chinese, simplified
        case 0x0404: case 0x0C04: case 0x1404: return 950;  // Chinese, traditional
        case 0x0C1A: case 0x1C1A: case 0x201A: return 1251;  // Serbian, Bosnian: Cyrillic
        default: break;
    }
    switch (lcid & 0x3FF) {
        case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1A: case 0x1B: case 0x1C: case 0x24:
            return 1250;  // Czech, Hungarian, Polish, Romanian, Croatian, Slovak, Albanian, Slovenian
        case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: case 0x3F: case 0x40: case 0x44:
        case 0x50:
            return 1251;  // Bulgarian, Russian, Ukrainian, Belarusian, Macedonian, Kazakh, Kyrgyz, Tatar, Mongolian
        case 0x08: return 1253;                        // Greek
        case 0x1F: case 0x2C: case 0x43: return 1254;  // Turkish, Azerbaijani, Uzbek
        case 0x0D: return 1255;                        // Hebrew
        case 0x01: case 0x20: case 0x29: return 1256;  // Arabic, Urdu, Persian
        case 0x25: case 0x26: case 0x27: return 1257;  // Estonian, Latvian, Lithuanian
        case 0x2A: return 1258;                        // Vietnamese
        case 0x1E: return 874;                         // Thai
        case 0x11: return 932;                         // Japanese
        case 0x12: return 949;                         // Korean
        case 0x04: return 936;
        default: return 1252;
    }
}

// Open converters, one per code page and user at a time: opening one costs
// far more than a value, so they are kept and handed out under the lock.
struct converter {
    uint16_t codepage;
    int busy;
    iconv_t cd;
};
constexpr int POOL = 16;
pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;
converter g_pool[POOL];  // guarded by g_pool_lock
int g_pool_len;          // guarded by g_pool_lock

const iconv_t NO_CD = reinterpret_cast<iconv_t>(-1);

iconv_t open_cd(uint16_t codepage) {
    char name[16];
    snprintf(name, sizeof name, "CP%u", static_cast<unsigned>(codepage));
    return iconv_open("UTF-8", name);
}

// A converter for the code page: a free one of the pool, a new one kept in
// the pool while it has room, else one that release closes. *slot is its
// pool index or -1.
iconv_t take_cd(uint16_t codepage, int *slot) {
    *slot = -1;
    pthread_mutex_lock(&g_pool_lock);
    for (int i = 0; i < g_pool_len; i++) {
        if (g_pool[i].codepage == codepage && !g_pool[i].busy) {
            g_pool[i].busy = 1;
            *slot = i;
            iconv_t cd = g_pool[i].cd;
            pthread_mutex_unlock(&g_pool_lock);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
            return cd;
        }
    }
    if (g_pool_len < POOL) {
        iconv_t cd = open_cd(codepage);
        if (cd != NO_CD) {
            g_pool[g_pool_len] = {codepage, 1, cd};
            *slot = g_pool_len++;
        }
        pthread_mutex_unlock(&g_pool_lock);
        return cd;
    }
    pthread_mutex_unlock(&g_pool_lock);
    return open_cd(codepage);
}

void release_cd(iconv_t cd, int slot) {
    if (slot < 0) {
        iconv_close(cd);
        return;
    }
    pthread_mutex_lock(&g_pool_lock);
    g_pool[slot].busy = 0;
    pthread_mutex_unlock(&g_pool_lock);
}

// Appends U+FFFD when the room allows; false when it does not.
bool put_replacement(char **out, size_t *room) {
    if (*room < 3) return false;
    memcpy(*out, "\xEF\xBF\xBD", 3);
    *out += 3;
    *room -= 3;
    return true;
}

}  // namespace

void codepage_unload() {
    pthread_mutex_lock(&g_pool_lock);
    for (int i = 0; i < g_pool_len; i++) iconv_close(g_pool[i].cd);  // none is busy: no batch runs at unload
    g_pool_len = 0;
    pthread_mutex_unlock(&g_pool_lock);
}

uint16_t collation_codepage(const uint8_t collation[5]) {
    uint32_t info = collation[0] | static_cast<uint32_t>(collation[1]) << 8 |
                    static_cast<uint32_t>(collation[2]) << 16 | static_cast<uint32_t>(collation[3]) << 24;
    if (info & (1u << 26)) return 65001;  // fUTF8: the bytes are UTF-8 already
    uint16_t cp = sort_id_codepage(collation[4]);
    if (cp != 0) return cp;
    return lcid_codepage(info & 0xFFFFF);
}

uint64_t codepage_to_utf8(const uint8_t *src, uint64_t count, uint16_t codepage, char *dst, uint64_t cap) {
    if (cap == 0) return 0;
    uint64_t ascii = 0;
    while (ascii < count && src[ascii] < 0x80) ascii++;
    if (codepage == 0 || ascii == count) {  // unconverted, or the same bytes in every code page
        uint64_t n = count < cap - 1 ? count : cap - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
        return n;
    }
    if (codepage == 65001) {
        size_t n = utf8_cut(reinterpret_cast<const char *>(src), count, cap - 1);
        memcpy(dst, src, n);
        dst[n] = '\0';
        return n;
    }
    int slot;
    iconv_t cd = take_cd(codepage, &slot);
    char *out = dst;
    size_t room = cap - 1;
    if (cd == NO_CD) {
        // A code page this C library cannot convert: the ASCII bytes as they
        // are, each other byte a replacement character.
        for (uint64_t i = 0; i < count; i++) {
            if (src[i] < 0x80) {
                if (room < 1) break;
                *out++ = static_cast<char>(src[i]);
                room--;
            } else if (!put_replacement(&out, &room)) {
                break;
            }
        }
        *out = '\0';
        return static_cast<uint64_t>(out - dst);
    }
    auto *in = const_cast<char *>(reinterpret_cast<const char *>(src));
    size_t in_left = count;
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &out, &room) != static_cast<size_t>(-1)) break;
        if (errno == EILSEQ) {  // a byte the code page does not define
            if (!put_replacement(&out, &room)) break;
            in++;
            in_left--;
            continue;
        }
        break;  // E2BIG: the cell is full (whole characters only); EINVAL: cut inside a character
    }
    release_cd(cd, slot);
    *out = '\0';
    return static_cast<uint64_t>(out - dst);
}
