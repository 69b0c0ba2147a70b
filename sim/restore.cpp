// Restores as the simulated server performs them: RESTORE HEADERONLY,
// FILELISTONLY and LABELONLY read back the sets the backups wrote (with the
// columns and types of a real server), RESTORE DATABASE and RESTORE LOG
// follow the chain rules and leave the database RESTORING, ONLINE or in
// STANDBY, and DBCC CHECKDB, DROP DATABASE and ALTER DATABASE act on the
// databases they made. Messages are those of a us_english server. Builds
// plans only; the server performs them.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "s3_media.h"
#include "s3_options.h"
#include "sim.h"
#include "sim_text.h"

namespace tsrv {

namespace {

using namespace simtext;

int64_t unix_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + clock_offset_ms();
}

std::vector<uint8_t> cannot_open(const std::string &path, media_error e) {
    return error(3201, "Cannot open backup device '" + path + "'. Operating system error " + os_error_text(e) + ".",
                 16, 1);
}

std::vector<uint8_t> not_media(const std::string &path) {
    return error(3241,
                 "The media family on device '" + path +
                     "' is incorrectly formed. SQL Server cannot process this media family.",
                 16, 1);
}

// The folder of a path as the in-memory file system compares it.
std::string folder_of(const std::string &path) {
    size_t cut = path.find_last_of("/\\");
    std::string f = cut == std::string::npos ? default_backup_folder : path.substr(0, cut);
    for (char &c : f) c = c == '\\' ? '/' : c;
    while (!f.empty() && f.back() == '/') f.pop_back();
    return lower(f);
}

bool folder_exists(const std::set<std::string> &folders, const std::string &path) {
    std::string dir = folder_of(path);
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) return true;
    for (std::string f : folders) {
        for (char &c : f) c = c == '\\' ? '/' : c;
        while (!f.empty() && f.back() == '/') f.pop_back();
        f = lower(f);
        if (f == dir || f.compare(0, dir.size() + 1, dir + "/") == 0) return true;
    }
    return false;
}

std::string same_path_key(std::string p) {
    for (char &c : p) c = c == '\\' ? '/' : c;
    return lower(p);
}

// The default physical name of a database's file i of n: the first data
// file .mdf, further data files .ndf, the last (the log) .ldf.
std::string default_physical(const std::string &logical, size_t i, size_t n) {
    const char *ext = n > 1 && i + 1 == n ? ".ldf" : i == 0 ? ".mdf" : ".ndf";
    return default_backup_folder + "/" + logical + ext;
}

std::string physical_of(const database &db, size_t i) {
    if (i < db.paths.size() && !db.paths[i].empty()) return db.paths[i];
    return default_physical(db.files[i].first, i, db.files.size());
}

std::string family_of(const database &db) {
    return db.family_guid.empty() ? make_guid("family:" + lower(db.name)) : db.family_guid;
}
std::string fork_of(const database &db) {
    return db.fork_guid.empty() ? make_guid("fork:" + lower(db.name)) : db.fork_guid;
}

// HEADERONLY's BackupTypeDescription and BackupType of a set's kind.
std::string backup_type_text(char type) {
    return type == 'L' ? "Transaction Log" : type == 'I' ? "Database Differential" : "Database";
}

int backup_type_number(char type) { return type == 'L' ? 2 : type == 'I' ? 5 : 1; }

std::vector<uint8_t> v_datetime_ms(int64_t ms) {
    sim_datetime t = datetime_from_unix_ms(ms);
    return v_datetimen(t.days, t.ticks);
}

std::vector<uint8_t> v_bigint(int64_t v) { return v_intn(v, 8); }

// Unix milliseconds as a DATETIME holds them: to the tick of 1/300 s, shown to the millisecond.
int64_t datetime_ms(int64_t ms) {
    sim_datetime t = datetime_from_unix_ms(ms);
    return (static_cast<int64_t>(t.days) - 25567) * 86400000LL + (static_cast<int64_t>(t.ticks) * 10 + 1) / 3;
}

// WITH FILE = n, CREDENTIAL and RESTORE_OPTIONS of the header statements.
bool read_header_options(cursor &c, long &file, url_options &options) {
    if (!c.word("WITH")) return true;
    do {
        long v = 0;
        std::string s;
        if (c.word("FILE")) {
            if (!c.punct('=') || !c.number(v)) return false;
            file = v;
        } else if (c.word("CREDENTIAL")) {
            if (!c.punct('=') || !c.string(s)) return false;
        } else if (c.word("RESTORE_OPTIONS")) {
            if (!c.punct('=') || !c.string(options.json)) return false;
            options.given = true;
        } else if (!(c.word("NOUNLOAD") || c.word("NOREWIND"))) {
            return false;
        }
    } while (c.punct(','));
    return true;
}

// RESTORE verb FROM devices [WITH FILE = n, ...] [;], as the HEADERONLY,
// FILELISTONLY and LABELONLY reads take it: empty, or the syntax error to
// answer at the token where reading stopped. file keeps its default where
// no FILE is given; one_device makes a second device an error too.
std::vector<uint8_t> read_media_source(const statement &st, const char *verb, bool one_device,
                                       std::vector<std::string> &devices, bool &url, long &file,
                                       url_options &options) {
    cursor c{st.tokens};
    c.word("RESTORE");
    c.word(verb);
    if (!c.word("FROM") || !read_devices(c, devices, url) || !read_header_options(c, file, options) ||
        (one_device && devices.size() != 1))
        return syntax_error(c.near());
    c.punct(';');
    if (!c.at_end()) return syntax_error(c.near());
    return {};
}

// 'yyyy-mm-ddThh:mi:ss[.mmm]' (a space for the T too) as Unix milliseconds (UTC); false when malformed.
bool parse_time(const std::string &s, int64_t &ms) {
    int y, mo, d, h, mi, sec, frac = 0;
    char sep;
    int n = 0;
    if (sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &sec, &n) != 7 ||
        (sep != 'T' && sep != ' '))
        return false;
    if (static_cast<size_t>(n) < s.size()) {
        if (s[static_cast<size_t>(n)] != '.') return false;
        std::string f = s.substr(static_cast<size_t>(n) + 1);
        if (f.empty() || f.size() > 7 || f.find_first_not_of("0123456789") != std::string::npos) return false;
        f = (f + "000").substr(0, 3);
        frac = std::stoi(f);
    }
    // Days from civil (proleptic Gregorian).
    int yy = mo <= 2 ? y - 1 : y;
    int era = (yy >= 0 ? yy : yy - 399) / 400;
    int yoe = yy - era * 400;
    int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    ms = ((days * 24 + h) * 60 + mi) * 60000LL + sec * 1000LL + frac;
    return true;
}

}  // namespace

bool whole_media_set(const std::vector<std::vector<media_set>> &files) {
    std::set<int> seen;
    for (const auto &f : files) {
        if (f.empty() || f.front().media_id != files.front().front().media_id) return false;
        seen.insert(f.front().family);
    }
    return !files.empty() && static_cast<int>(seen.size()) >= files.front().front().families;
}

std::vector<uint8_t> guid_wire(const std::string &text) {
    std::vector<uint8_t> hex;
    for (char c : text) {
        if (c == '-') continue;
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return std::vector<uint8_t>(16, 0);
        hex.push_back(static_cast<uint8_t>(v));
    }
    if (hex.size() != 32) return std::vector<uint8_t>(16, 0);
    std::vector<uint8_t> b(16);
    for (size_t i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(hex[2 * i] << 4 | hex[2 * i + 1]);
    // The first three groups little-endian on the wire.
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
    return b;
}

std::string make_guid(const std::string &seed) {
    // Two FNV-1a hashes of the seed give the 128 bits.
    uint64_t h[2] = {1469598103934665603ULL, 1099511628211ULL * 31};
    for (int k = 0; k < 2; k++)
        for (unsigned char c : seed + (k ? "#" : "")) h[k] = (h[k] ^ c) * 1099511628211ULL;
    char text[40];
    snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(h[0] >> 32),
             static_cast<unsigned>(h[0] >> 16 & 0xFFFF), static_cast<unsigned>((h[0] & 0x0FFF) | 0x4000),
             static_cast<unsigned>((h[1] >> 48 & 0x3FFF) | 0x8000),
             static_cast<unsigned long long>(h[1] & 0xFFFFFFFFFFFFULL));
    return text;
}

database *sim::find_database(const std::string &name) {
    for (database &d : databases)
        if (iequals(d.name, name)) return &d;
    return nullptr;
}

std::vector<sim::restore_record> sim::restores() const {
    std::lock_guard<std::mutex> g(mu_);
    return restores_;
}

void sim::describe_set_locked(media_set &set, backup_record &rec, const database &db) {
    set.first_lsn = rec.first_lsn;
    set.last_lsn = rec.last_lsn;
    set.checkpoint_lsn = rec.checkpoint_lsn;
    set.database_backup_lsn = rec.database_backup_lsn;
    // The times as msdb and the headers keep them (DATETIME, 1/300 s), so a
    // STOPAT compares with what a client was shown.
    set.started_ms = datetime_ms(rec.started_ms);
    set.finished_ms = datetime_ms(rec.finished_ms);
    set.family_guid = family_of(db);
    set.fork_guid = fork_of(db);
    set.set_guid = make_guid("set:" + lower(db.name) + ":" + std::to_string(rec.first_lsn) + ":" + rec.type +
                             ":" + std::to_string(rec.started_ms));
    set.recovery = db.recovery;
    set.inconsistent = db.inconsistent;
    set.files.clear();
    for (size_t i = 0; i < db.files.size(); i++) {
        media_set::file f;
        f.logical = db.files[i].first;
        f.physical = physical_of(db, i);
        f.type = db.files.size() > 1 && i + 1 == db.files.size() ? 'L' : 'D';
        f.pages = db.files[i].second;
        set.files.push_back(f);
    }
    rec.fork_guid = set.fork_guid;
    rec.set_guid = set.set_guid;
}

std::vector<uint8_t> sim::read_media_locked(const std::vector<std::string> &devices, bool url,
                                            std::vector<media_set> &sets,
                                            const std::vector<std::vector<media_set>> *fetched) {
    std::vector<std::vector<media_set>> files;
    for (size_t i = 0; i < devices.size(); i++) {
        const std::string &path = devices[i];
        std::vector<media_set> file;
        if (fetched) {
            file = (*fetched)[i];  // read from the bucket
        } else if (media) {
            media_error e = media->read(path, file);
            if (e == media_error::not_media) return not_media(path);
            if (e != media_error::ok) return cannot_open(path, e);
        } else {
            if (!url && !folder_exists(folders, path)) return cannot_open(path, media_error::path_not_found);
            if (unwritable.count(path)) return cannot_open(path, media_error::access_denied);
            auto it = memory_media_.find(path);
            if (it == memory_media_.end() || it->second.empty()) return cannot_open(path, media_error::file_not_found);
            file = it->second;
        }
        if (file.empty()) return not_media(path);
        files.push_back(file);
    }
    for (const auto &f : files)
        if (f.front().media_id != files.front().front().media_id) return not_media(devices.back());
    sets = files.front();
    // Each family holds its own part of every set: a set is damaged when any family's part is.
    for (const auto &f : files)
        for (size_t k = 0; k < sets.size() && k < f.size(); k++) sets[k].damaged = sets[k].damaged || f[k].damaged;
    std::set<int> seen;
    for (const auto &f : files) seen.insert(f.front().family);
    sets.front().family = static_cast<int>(seen.size());  // how many families were named
    return {};
}

std::vector<uint8_t> sim::s3_header_read(const std::vector<std::string> &devices, bool url,
                                         const url_options &options, bool &s3,
                                         std::vector<std::vector<media_set>> &fetched) {
    s3 = url && s3_url(devices.front());
    std::string region;
    if (auto why = s3_options_region(options, "RESTORE_OPTIONS", s3, region); !why.empty()) return why;
    if (!s3) return {};
    return s3_read_headers(devices, 1, fetched, nullptr, region);
}

plan sim::headeronly_answer(const statement &st) {
    std::vector<std::string> devices;
    bool url = false;
    long file = 0;
    url_options options;
    if (auto bad = read_media_source(st, "HEADERONLY", false, devices, url, file, options); !bad.empty())
        return errors({bad});
    const char *abnormal = "RESTORE HEADERONLY is terminating abnormally.";
    std::vector<std::vector<media_set>> fetched;
    bool s3 = false;
    if (auto why = s3_header_read(devices, url, options, s3, fetched); !why.empty())
        return errors({why, error(3013, abnormal, 16, 1)});
    std::lock_guard<std::mutex> g(mu_);
    std::vector<media_set> sets;
    if (auto why = read_media_locked(devices, url, sets, s3 ? &fetched : nullptr); !why.empty())
        return errors({why, error(3013, abnormal, 16, 1)});
    auto nv = [](const std::string &n, uint16_t chars) { return col_nvarchar(n, static_cast<uint16_t>(2 * chars)); };
    std::vector<column> cols = {
        nv("BackupName", 128), nv("BackupDescription", 255), col_intn("BackupType", 2),
        col_datetimen("ExpirationDate"), col_bitn("Compressed"), col_intn("Position", 2),
        col_intn("DeviceType", 1), nv("UserName", 128), nv("ServerName", 128), nv("DatabaseName", 128),
        col_intn("DatabaseVersion", 4), col_datetimen("DatabaseCreationDate"), col_numeric("BackupSize", 20, 0),
        col_numeric("FirstLSN", 25, 0), col_numeric("LastLSN", 25, 0), col_numeric("CheckpointLSN", 25, 0),
        col_numeric("DatabaseBackupLSN", 25, 0), col_datetimen("BackupStartDate"), col_datetimen("BackupFinishDate"),
        col_intn("SortOrder", 2), col_intn("CodePage", 2), col_intn("UnicodeLocaleId", 4),
        col_intn("UnicodeComparisonStyle", 4), col_intn("CompatibilityLevel", 1), col_intn("SoftwareVendorId", 4),
        col_intn("SoftwareVersionMajor", 4), col_intn("SoftwareVersionMinor", 4), col_intn("SoftwareVersionBuild", 4),
        nv("MachineName", 128), col_intn("Flags", 4), col_guid("BindingID"), col_guid("RecoveryForkID"),
        nv("Collation", 128), col_guid("FamilyGUID"), col_bitn("HasBulkLoggedData"), col_bitn("IsSnapshot"),
        col_bitn("IsReadOnly"), col_bitn("IsSingleUser"), col_bitn("HasBackupChecksums"), col_bitn("IsDamaged"),
        col_bitn("BeginsLogChain"), col_bitn("HasIncompleteMetaData"), col_bitn("IsForceOffline"),
        col_bitn("IsCopyOnly"), col_guid("FirstRecoveryForkID"), col_numeric("ForkPointLSN", 25, 0),
        nv("RecoveryModel", 60), col_numeric("DifferentialBaseLSN", 25, 0), col_guid("DifferentialBaseGUID"),
        nv("BackupTypeDescription", 60), col_guid("BackupSetGUID"), col_intn("CompressedBackupSize", 8),
        col_intn("Containment", 1), nv("KeyAlgorithm", 32), col_varbinary("EncryptorThumbprint", 20),
        nv("EncryptorType", 32)};
    std::vector<uint8_t> b = colmetadata(cols);
    size_t rows = 0;
    for (size_t k = 0; k < sets.size(); k++) {
        const media_set &s = sets[k];
        if (file > 0 && static_cast<long>(k + 1) != file) continue;
        const int64_t size = s.pages * 8192 + 65536;
        const bool diff = s.type == 'I';
        std::vector<std::optional<std::vector<uint8_t>>> v = {
            std::nullopt, std::nullopt, v_intn(backup_type_number(s.type), 2), std::nullopt,
            v_bitn(s.compressed), v_intn(static_cast<int64_t>(k + 1), 2), v_intn(url ? 9 : 2, 1),
            v_nvarchar("sa"), v_nvarchar(default_server_name), v_nvarchar(s.database), v_intn(957, 4),
            v_datetime_ms(1704067200000LL), v_decimal(size, 20), v_decimal(static_cast<int64_t>(s.first_lsn), 25),
            v_decimal(static_cast<int64_t>(s.last_lsn), 25), v_decimal(static_cast<int64_t>(s.checkpoint_lsn), 25),
            v_decimal(static_cast<int64_t>(s.database_backup_lsn), 25), v_datetime_ms(s.started_ms),
            v_datetime_ms(s.finished_ms), v_intn(52, 2), v_intn(0, 2), v_intn(1033, 4), v_intn(196609, 4),
            v_intn(160, 1), v_intn(4608, 4), v_intn(16, 4), v_intn(0, 4), v_intn(4135, 4),
            v_nvarchar("sqlsim"), v_intn(512, 4), v_guid(guid_wire(make_guid("binding:" + s.set_guid))),
            v_guid(guid_wire(s.fork_guid)), v_nvarchar("SQL_Latin1_General_CP1_CI_AS"),
            v_guid(guid_wire(s.family_guid)), v_bitn(false), v_bitn(false), v_bitn(false), v_bitn(false),
            v_bitn(s.checksum), v_bitn(s.damaged), v_bitn(false), v_bitn(false), v_bitn(false),
            v_bitn(s.copy_only), v_guid(guid_wire(s.fork_guid)), std::nullopt, v_nvarchar(s.recovery),
            diff ? std::optional(v_decimal(static_cast<int64_t>(s.database_backup_lsn), 25)) : std::nullopt,
            diff ? std::optional(v_guid(guid_wire(make_guid("base:" + s.family_guid +
                                                            std::to_string(s.database_backup_lsn)))))
                 : std::nullopt,
            v_nvarchar(backup_type_text(s.type)), v_guid(guid_wire(s.set_guid)),
            v_bigint(s.compressed ? size / 3 : size), v_intn(0, 1), std::nullopt, std::nullopt, std::nullopt};
        auto r = nbcrow(cols.size(), v);
        b.insert(b.end(), r.begin(), r.end());
        rows++;
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, rows);
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

plan sim::filelistonly_answer(const statement &st) {
    std::vector<std::string> devices;
    bool url = false;
    long file = 1;
    url_options options;
    if (auto bad = read_media_source(st, "FILELISTONLY", false, devices, url, file, options); !bad.empty())
        return errors({bad});
    const char *abnormal = "RESTORE FILELIST is terminating abnormally.";
    std::vector<std::vector<media_set>> fetched;
    bool s3 = false;
    if (auto why = s3_header_read(devices, url, options, s3, fetched); !why.empty())
        return errors({why, error(3013, abnormal, 16, 1)});
    std::lock_guard<std::mutex> g(mu_);
    std::vector<media_set> sets;
    if (auto why = read_media_locked(devices, url, sets, s3 ? &fetched : nullptr); !why.empty())
        return errors({why, error(3013, abnormal, 16, 1)});
    if (file < 1 || file > static_cast<long>(sets.size()))
        return errors({error(4038, "Cannot find file ID " + std::to_string(file) + " on device '" + devices.front() + "'.",
                             16, 1),
                       error(3013, abnormal, 16, 1)});
    const media_set &s = sets[static_cast<size_t>(file - 1)];
    std::vector<column> cols = {
        col_nvarchar("LogicalName", 256), col_nvarchar("PhysicalName", 520), col_char("Type", 1),
        col_nvarchar("FileGroupName", 256), col_numeric("Size", 20, 0), col_numeric("MaxSize", 20, 0),
        col_intn("FileID", 8), col_numeric("CreateLSN", 25, 0), col_numeric("DropLSN", 25, 0), col_guid("UniqueID"),
        col_numeric("ReadOnlyLSN", 25, 0), col_numeric("ReadWriteLSN", 25, 0), col_intn("BackupSizeInBytes", 8),
        col_intn("SourceBlockSize", 4), col_intn("FileGroupID", 4), col_guid("LogGroupGUID"),
        col_numeric("DifferentialBaseLSN", 25, 0), col_guid("DifferentialBaseGUID"), col_bitn("IsReadOnly"),
        col_bitn("IsPresent"), col_varbinary("TDEThumbprint", 32), col_nvarchar("SnapshotURL", 720)};
    std::vector<uint8_t> b = colmetadata(cols);
    for (size_t i = 0; i < s.files.size(); i++) {
        const media_set::file &f = s.files[i];
        const bool log = f.type == 'L';
        std::vector<std::optional<std::vector<uint8_t>>> v = {
            v_nvarchar(f.logical), v_nvarchar(f.physical), v_varchar(std::string(1, f.type)),
            log ? std::nullopt : std::optional(v_nvarchar("PRIMARY")), v_decimal(f.pages * 8192, 20),
            v_decimal(35184372080640LL, 20), v_bigint(log ? 2 : static_cast<int64_t>(i + 1)), v_decimal(0, 25),
            std::nullopt, v_guid(guid_wire(make_guid("file:" + s.family_guid + f.logical))), std::nullopt,
            std::nullopt, v_bigint(f.pages * 8192), v_intn(4096, 4), v_intn(log ? 0 : 1, 4), std::nullopt,
            std::nullopt, std::nullopt, v_bitn(false), v_bitn(true), std::nullopt, std::nullopt};
        auto r = nbcrow(cols.size(), v);
        b.insert(b.end(), r.begin(), r.end());
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, s.files.size());
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

plan sim::labelonly_answer(const statement &st) {
    std::vector<std::string> devices;
    bool url = false;
    long file = 0;
    url_options options;
    if (auto bad = read_media_source(st, "LABELONLY", true, devices, url, file, options); !bad.empty())
        return errors({bad});
    const char *abnormal = "RESTORE LABELONLY is terminating abnormally.";
    std::vector<std::vector<media_set>> fetched;
    bool s3 = false;
    if (auto why = s3_header_read(devices, url, options, s3, fetched); !why.empty())
        return errors({why, error(3013, abnormal, 16, 1)});
    std::lock_guard<std::mutex> g(mu_);
    std::vector<media_set> file_sets;
    // LABELONLY reads one family's label: its own number, not how many were named.
    if (auto why = read_media_locked(devices, url, file_sets, s3 ? &fetched : nullptr); !why.empty())
        return errors({why, error(3013, abnormal, 16, 1)});
    std::vector<media_set> raw;
    if (s3) raw = fetched.front();
    else if (media) media->read(devices.front(), raw);
    else raw = memory_media_[devices.front()];
    const media_set &s = raw.front();
    std::vector<column> cols = {col_nvarchar("MediaName", 256), col_guid("MediaSetId"), col_intn("FamilyCount", 4),
                                col_intn("FamilySequenceNumber", 4), col_guid("MediaFamilyId"),
                                col_intn("MediaSequenceNumber", 4), col_intn("MediaLabelPresent", 1),
                                col_nvarchar("MediaDescription", 510), col_nvarchar("SoftwareName", 256),
                                col_intn("SoftwareVendorId", 4), col_datetimen("MediaDate"), col_intn("Mirror_Count", 4),
                                col_bitn("IsCompressed")};
    const std::string media_guid = make_guid("media:" + std::to_string(s.media_id));
    auto r = nbcrow(cols.size(),
                    {std::nullopt, v_guid(guid_wire(media_guid)), v_intn(s.families, 4), v_intn(s.family, 4),
                     v_guid(guid_wire(make_guid(media_guid + std::to_string(s.family)))), v_intn(1, 4), v_intn(0, 1),
                     std::nullopt, v_nvarchar("Microsoft SQL Server"), v_intn(4608, 4), v_datetime_ms(s.started_ms),
                     v_intn(1, 4), v_bitn(s.compressed)});
    return answer(cat({colmetadata(cols), r, done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

plan sim::restore_answer(const statement &st) { return restore_from(st, nullptr); }

plan sim::restore_from(const statement &st, const std::vector<std::vector<media_set>> *fetched) {
    // RESTORE DATABASE|LOG name [FROM devices] [WITH option [, ...]] [;]
    cursor c{st.tokens};
    c.word("RESTORE");
    const bool log = c.word("LOG");
    if (!log) c.word("DATABASE");
    std::string name;
    if (!c.name(name)) return errors({syntax_error(c.near())});
    std::vector<std::string> devices;
    bool url = false;
    if (c.word("FROM") && !read_devices(c, devices, url)) return errors({syntax_error(c.near())});
    long file = 1;
    int stats = 0;
    bool replace = false, checksum = false, norecovery = false, have_stopat = false, have_mark = false;
    std::string standby, stopat, mark;
    std::vector<std::pair<std::string, std::string>> moves;
    int64_t max_transfer = 0;
    std::vector<uint8_t> refusal;  // the first transfer option value a server cannot use
    url_options options;
    if (c.word("WITH")) {
        do {
            long v = 0;
            std::string s, t;
            if (c.word("FILE")) {
                if (!c.punct('=') || !c.number(v)) return errors({syntax_error(c.near())});
                file = v;
            } else if (c.word("MAXTRANSFERSIZE") || c.word("BUFFERCOUNT") || c.word("BLOCKSIZE")) {
                const std::string opt = lower(c.t[c.i - 1].text);
                if (!c.punct('=') || !c.number(v)) return errors({syntax_error(c.near())});
                if (opt == "maxtransfersize") max_transfer = v;
                if (refusal.empty())
                    refusal = transfer_option_refusal(opt, v, url && !devices.empty() && s3_url(devices.front()));
            } else if (c.word("MOVE")) {
                if (!c.string(s) || !c.word("TO") || !c.string(t)) return errors({syntax_error(c.near())});
                moves.emplace_back(s, t);
            } else if (c.word("REPLACE")) {
                replace = true;
            } else if (c.word("RECOVERY")) {
                norecovery = false, standby.clear();
            } else if (c.word("NORECOVERY")) {
                norecovery = true;
            } else if (c.word("STANDBY")) {
                if (!c.punct('=') || !c.string(standby)) return errors({syntax_error(c.near())});
            } else if (c.word("STATS")) {
                stats = 10;
                if (c.punct('=')) {
                    if (!c.number(v) || v < 1 || v > 100) return errors({syntax_error(c.near())});
                    stats = static_cast<int>(v);
                }
            } else if (c.word("CHECKSUM")) {
                checksum = true;
            } else if (c.word("STOPAT")) {
                if (!c.punct('=') || !c.string(stopat)) return errors({syntax_error(c.near())});
                have_stopat = true;
            } else if (c.word("STOPATMARK")) {
                if (!c.punct('=') || !c.string(mark)) return errors({syntax_error(c.near())});
                have_mark = true;
            } else if (c.word("CREDENTIAL")) {
                if (!c.punct('=') || !c.string(s)) return errors({syntax_error(c.near())});
            } else if (c.word("RESTORE_OPTIONS")) {
                if (!c.punct('=') || !c.string(options.json)) return errors({syntax_error(c.near())});
                options.given = true;
            } else if (c.word("NO_CHECKSUM") || c.word("NOUNLOAD") || c.word("NOREWIND") ||
                       c.word("CONTINUE_AFTER_ERROR") || c.word("STOP_ON_ERROR") || c.word("RESTRICTED_USER")) {
            } else {
                return errors({syntax_error(c.near())});
            }
        } while (c.punct(','));
    }
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    const std::string what = log ? "RESTORE LOG" : "RESTORE DATABASE";
    const auto abnormal = error(3013, what + " is terminating abnormally.", 16, 1);
    auto fail = [&](std::initializer_list<std::vector<uint8_t>> why) {
        std::vector<uint8_t> b;
        for (const auto &w : why) b.insert(b.end(), w.begin(), w.end());
        return errors({b, abnormal});
    };
    int64_t stop_ms = 0;
    uint64_t stop_lsn = 0;
    if (have_stopat && !parse_time(stopat, stop_ms))
        return fail({error(4335, "The specified STOPAT time is outside the range allowed.", 16, 1)});
    if (have_mark) {
        if (lower(mark).compare(0, 4, "lsn:") != 0 || mark.size() < 5 || mark.size() > 24 ||
            mark.find_first_not_of("0123456789", 4) != std::string::npos)
            return fail({error(4309, "The STOPATMARK option is not valid for '" + mark + "'.", 16, 1)});
        stop_lsn = std::stoull(mark.substr(4));
    }
    if (iequals(name, "tempdb"))
        return fail({error(3147, "Backup and restore operations are not allowed on database tempdb.", 16, 1)});
    std::string region;
    if (refusal.empty())
        refusal = s3_options_region(options, "RESTORE_OPTIONS", url && !devices.empty() && s3_url(devices.front()),
                                    region);
    if (!refusal.empty()) return fail({refusal});
    if (!fetched && url && !devices.empty() && s3_url(devices.front())) {
        // From a bucket: the objects' headers, then every byte of them, then
        // this statement again over the sets read (the chain rules and
        // what the restore does are the same as for files).
        std::vector<std::vector<media_set>> files;
        std::vector<s3_object> objects;
        if (auto why = s3_read_headers(devices, 1, files, &objects, region); !why.empty()) return fail({why});
        auto sets = std::make_shared<const std::vector<std::vector<media_set>>>(std::move(files));
        auto rerun = [this, st, sets]() { return restore_from(st, sets.get()); };
        // A media set named only in part is refused before its bytes are read.
        if (!whole_media_set(*sets)) return rerun();
        return s3_read_all(std::move(objects), max_transfer, what + " is terminating abnormally.", rerun);
    }

    std::lock_guard<std::mutex> g(mu_);
    database *target = find_database(name);
    const char *no_rollforward = "The log or differential backup cannot be restored because no files are ready to rollforward.";
    if (devices.empty()) {
        // RESTORE DATABASE name WITH RECOVERY: finishes a sequence.
        if (log || norecovery) return fail({syntax_error(c.near())});
        if (target == nullptr) return fail({error(3117, no_rollforward, 16, 1)});
        if (!target->restoring) return fail({error(3153, "The database is already fully recovered.", 16, 1)});
        target->restoring = false;
        target->standby = !standby.empty();
        chain &ch = chains_[lower(target->name)];
        ch.has_full = true;
        ch.base_checkpoint = target->restored_base;
        ch.log_next = target->redo_lsn;
        return answer(cat({info(3014, "RESTORE DATABASE successfully processed 0 pages in 0.010 seconds (0.000 MB/sec).", 0, 1),
                           done()}));
    }
    std::vector<media_set> sets;
    if (auto why = read_media_locked(devices, url, sets, fetched); !why.empty()) return fail({why});
    const int named = sets.front().family;
    if (named < sets.front().families)
        return fail({error(3132,
                           "The media set has " + std::to_string(sets.front().families) + " media families but only " +
                               std::to_string(named) + " are provided. All members must be provided.",
                           16, 1)});
    if (file < 1 || file > static_cast<long>(sets.size()))
        return fail({error(4038, "Cannot find file ID " + std::to_string(file) + " on device '" + devices.front() + "'.", 16, 1)});
    const media_set set = sets[static_cast<size_t>(file - 1)];
    if (set.damaged) return fail({not_media(devices.back())});
    if (checksum && !set.checksum)
        return fail({error(3187,
                           "RESTORE WITH CHECKSUM cannot be specified because the backup set does not contain "
                           "checksum information.",
                           16, 1)});
    if (log != (set.type == 'L'))
        return fail({error(3135,
                           "The backup set in file '" + devices.front() + "' was created by " +
                               (set.type == 'L' ? "BACKUP LOG" : "BACKUP DATABASE") +
                               " and cannot be used for this restore operation.",
                           16, 1)});
    if (target != nullptr && target->in_use)
        return fail({error(3101, "Exclusive access could not be obtained because the database is in use.", 16, 1)});

    // What the statement does to the database, checked before anything changes.
    const bool full = set.type == 'D';
    std::vector<std::string> paths;
    if (full) {
        if (target != nullptr && !replace && !target->restoring && family_of(*target) != set.family_guid)
            return fail({error(3154,
                               "The backup set holds a backup of a database other than the existing '" + target->name +
                                   "' database.",
                               16, 1)});
        if (target != nullptr && !replace && !have_stopat && !have_mark && !target->restoring &&
            target->recovery != "SIMPLE" && chains_[lower(target->name)].has_full)
            return fail({error(3159,
                               "The tail of the log for the database \"" + target->name +
                                   "\" has not been backed up. Use BACKUP LOG WITH NORECOVERY to backup the log if it "
                                   "contains work you do not want to lose. Use the WITH REPLACE or WITH STOPAT clause "
                                   "of the RESTORE statement to just overwrite the contents of the log.",
                               16, 1)});
        for (const auto &[logical, path] : moves) {
            bool known = false;
            for (const auto &f : set.files) known = known || iequals(f.logical, logical);
            if (!known)
                return fail({error(3234,
                                   "Logical file '" + logical + "' is not part of database '" + name +
                                       "'. Use RESTORE FILELISTONLY to list the logical file names.",
                                   16, 1)});
        }
        std::vector<uint8_t> problems;
        for (const auto &f : set.files) {
            std::string path = f.physical;
            for (const auto &[logical, to] : moves)
                if (iequals(logical, f.logical)) path = to;
            // The folder must exist: in memory among the folders, on disk below the data folder.
            const bool exists = media ? media->prepare(path) != media_error::path_not_found : folder_exists(folders, path);
            if (!exists) {
                problems = cat({problems,
                                error(5133, "Directory lookup for the file \"" + path +
                                                "\" failed with the operating system error 2(The system cannot find the "
                                                "file specified.).",
                                      16, 1),
                                error(3156, "File '" + f.logical + "' cannot be restored to '" + path +
                                                "'. Use WITH MOVE to identify a valid location for the file.",
                                      16, 1)});
            } else {
                for (const database &other : databases) {
                    if (&other == target) continue;
                    for (size_t i = 0; i < other.files.size(); i++)
                        if (same_path_key(physical_of(other, i)) == same_path_key(path))
                            problems = cat({problems,
                                            error(1834, "The file '" + path +
                                                            "' cannot be overwritten.  It is being used by database '" +
                                                            other.name + "'.",
                                                  16, 1),
                                            error(3156, "File '" + f.logical + "' cannot be restored to '" + path +
                                                            "'. Use WITH MOVE to identify a valid location for the file.",
                                                  16, 1)});
                }
            }
            for (size_t k = 0; k < paths.size(); k++)
                if (same_path_key(paths[k]) == same_path_key(path))
                    problems = cat({problems, error(3176, "File '" + path + "' is claimed by '" + set.files[k].logical +
                                                              "'(" + std::to_string(k + 1) + ") and '" + f.logical +
                                                              "'(" + std::to_string(paths.size() + 1) +
                                                              "). The WITH MOVE clause can be used to relocate one or "
                                                              "more files.",
                                                        16, 1)});
            paths.push_back(path);
        }
        if (!problems.empty())
            return fail({problems, error(3119,
                                         "Problems were identified while planning for the RESTORE statement. Previous "
                                         "messages provide details.",
                                         16, 1)});
    } else {
        if (target == nullptr || (!target->restoring && !target->standby))
            return fail({error(3117, no_rollforward, 16, 1)});
        if (set.type == 'I') {
            if (target->restored_base != set.database_backup_lsn || target->redo_lsn > set.last_lsn)
                return fail({error(3136,
                                   "This differential backup cannot be restored because the database has not been "
                                   "restored to the correct earlier state.",
                                   16, 1)});
        } else if (set.last_lsn <= target->redo_lsn) {
            return fail({error(4326,
                               "The log in this backup set terminates at LSN " + std::to_string(set.last_lsn) +
                                   ", which is too early to apply to the database. A more recent log backup that "
                                   "includes LSN " + std::to_string(target->redo_lsn) + " can be restored.",
                               16, 1)});
        } else if (set.first_lsn > target->redo_lsn) {
            return fail({error(4305,
                               "The log in this backup set begins at LSN " + std::to_string(set.first_lsn) +
                                   ", which is too recent to apply to the database. An earlier log backup that "
                                   "includes LSN " + std::to_string(target->redo_lsn) + " can be restored.",
                               16, 1)});
        }
    }

    // Where the restore ends: at the end of the set, or at the stop point inside it.
    bool short_of_stop = false;  // the stop point lies after the set: more roll forward is needed
    uint64_t reached = set.last_lsn;
    if (have_stopat) {
        if (stop_ms >= set.finished_ms) {
            short_of_stop = true;
        } else if (set.type == 'L') {
            const int64_t span = std::max<int64_t>(set.finished_ms - set.started_ms, 1);
            const int64_t into = std::clamp<int64_t>(stop_ms - set.started_ms, 0, span);
            reached = set.first_lsn + (set.last_lsn - set.first_lsn) * static_cast<uint64_t>(into) / static_cast<uint64_t>(span);
        }
    } else if (have_mark) {
        if (stop_lsn >= set.last_lsn) short_of_stop = true;
        else reached = std::max(stop_lsn, set.first_lsn);
    }
    // A full restore takes the database over at once: cut short, it stays RESTORING.
    if (full) {
        database fresh;
        if (target != nullptr) fresh = *target;
        fresh.name = target != nullptr ? target->name : name;
        fresh.files.clear();
        int64_t pages = 0;
        for (const auto &f : set.files) fresh.files.emplace_back(f.logical, f.pages), pages += f.pages;
        fresh.paths = paths;
        fresh.size_mb = static_cast<int>(pages * 8 / 1024);
        fresh.recovery = set.recovery;
        fresh.online = true;
        fresh.in_use = false;
        fresh.read_only = false;
        fresh.damaged_page = 0;
        fresh.inconsistent = set.inconsistent;
        fresh.family_guid = set.family_guid;
        fresh.fork_guid = set.fork_guid;
        fresh.restoring = true;
        fresh.standby = false;
        fresh.redo_lsn = set.first_lsn;  // nothing rolled forward yet
        fresh.restored_base = 0;
        fresh.diff_applied = false;
        if (target != nullptr) *target = fresh;
        else databases.push_back(fresh);
        chains_.erase(lower(fresh.name));
    } else {
        target->restoring = true;
        target->standby = false;
    }

    // The messages: progress, the pages per file, the totals.
    std::vector<std::vector<uint8_t>> pieces;
    if (stats > 0) {
        for (int pct = stats;; pct += stats) {
            if (pct > 100) pct = 100;
            pieces.push_back(cat({info(3211, std::to_string(pct) + " percent processed.", 0, 1), done(DONE_MORE)}));
            if (pct == 100) break;
        }
    }
    std::vector<uint8_t> tail;
    int64_t total = 0;
    for (size_t i = 0; i < set.files.size(); i++) {
        const auto &f = set.files[i];
        int64_t pages = set.type == 'L' ? (f.type == 'L' ? std::max<int64_t>(f.pages / 4, 1) : 0)
                        : set.type == 'I' ? (f.type == 'L' ? 2 : std::max<int64_t>(f.pages / 8, 1))
                                          : f.pages;
        if (pages == 0) continue;
        tail = cat({tail, info(4035, "Processed " + std::to_string(pages) + " pages for database '" + name + "', file '" +
                                         f.logical + "' on file " + std::to_string(file) + ".",
                               0, 1)});
        total += pages;
    }
    const bool finish = !norecovery && !short_of_stop;
    if (short_of_stop)
        tail = cat({tail, info(have_mark ? 4329 : 4322,
                               have_mark ? "This log file contains records logged before the designated mark. The "
                                           "database is being left in the restoring state so you can apply another "
                                           "log file."
                                         : "This backup set contains records that were logged before the designated "
                                           "point in time. The database is being left in the restoring state so that "
                                           "more roll forward can be performed.",
                               0, 1)});
    const double secs = std::max(restore_ms, 1) / 1000.0;
    char text[240];
    snprintf(text, sizeof text, "%s successfully processed %lld pages in %.3f seconds (%.3f MB/sec).", what.c_str(),
             static_cast<long long>(total), secs, static_cast<double>(total) * 8192.0 / 1048576.0 / secs);
    tail = cat({tail, info(3014, text, 0, 1), done()});
    pieces.push_back(tail);
    auto pk = packet_list(pieces);
    const int progress = static_cast<int>(pieces.size()) - 1;
    const int gap = progress > 0 ? restore_ms / progress : restore_ms;
    plan p;
    p.push_back(do_on_cut(cat({error(3204, "The backup or restore was aborted.", 16, 1), abnormal, done(DONE_ERROR)})));
    size_t k = 0;
    for (int i = 0; i < progress; i++) {
        p.push_back(do_sleep(gap));
        p.push_back(do_send(std::move(pk[k++])));
    }
    if (progress == 0) p.push_back(do_sleep(restore_ms));
    std::vector<uint8_t> totals;
    while (k < pk.size()) totals.insert(totals.end(), pk[k].begin(), pk[k].end()), k++;
    const std::string db_name = full ? (target != nullptr ? target->name : name) : target->name;
    const char type = set.type;
    const std::string device = devices.front();
    const std::string standby_file = standby;
    const uint64_t base = set.checkpoint_lsn;
    const bool recovered_early = (have_stopat || have_mark) && !short_of_stop;
    p.push_back(do_send_made([=, this]() {
        std::lock_guard<std::mutex> lk(mu_);
        database *db = find_database(db_name);
        if (db == nullptr) return totals;  // dropped meanwhile
        db->redo_lsn = reached;
        if (type == 'D') db->restored_base = base;
        if (type == 'I') db->diff_applied = true;
        if (finish) {
            db->restoring = false;
            db->standby = !standby_file.empty();
            if (recovered_early) db->fork_guid = make_guid("fork:" + db->name + std::to_string(reached));
            chain &ch = chains_[lower(db->name)];
            ch.has_full = true;
            ch.base_checkpoint = db->restored_base;
            ch.log_next = reached;
        }
        restore_record r;
        r.destination_database = db->name;
        r.device = device;
        r.restore_type = type;
        r.position = static_cast<int>(file);
        r.replace = replace;
        r.recovery = finish;
        r.stop_at = have_stopat ? stopat : have_mark ? mark : "";
        r.restore_ms = unix_ms_now();
        restores_.push_back(r);
        return totals;
    }));
    return p;
}

plan sim::checkdb_answer(const statement &st) {
    // DBCC CHECKDB ( name | 'name' ) [WITH NO_INFOMSGS [, ALL_ERRORMSGS]]
    cursor c{st.tokens};
    c.word("DBCC");
    c.word("CHECKDB");
    std::string name;
    bool infomsgs = true;
    if (!c.punct('(') || !(c.name(name) || c.string(name)) || !c.punct(')')) return errors({syntax_error(c.near())});
    if (c.word("WITH")) {
        do {
            if (c.word("NO_INFOMSGS")) infomsgs = false;
            else if (!(c.word("ALL_ERRORMSGS") || c.word("PHYSICAL_ONLY") || c.word("DATA_PURITY") ||
                       c.word("EXTENDED_LOGICAL_CHECKS") || c.word("TABLOCK")))
                return errors({syntax_error(c.near())});
        } while (c.punct(','));
    }
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    std::lock_guard<std::mutex> g(mu_);
    const database *db = find_database(name);
    if (db == nullptr)
        return errors({error(2520,
                             "Could not find database '" + name +
                                 "'. The database either does not exist, or was dropped before a statement tried to "
                                 "use it. Verify if the database exists by querying the sys.databases catalog view.",
                             16, 1)});
    if (db->restoring && !db->standby)
        return errors({error(927, "Database '" + db->name + "' cannot be opened. It is in the middle of a restore.", 14, 1)});
    plan p;
    p.push_back(do_sleep(checkdb_ms));
    if (!db->inconsistent) {
        std::vector<uint8_t> b;
        if (infomsgs)
            b = info(8989, "CHECKDB found 0 allocation errors and 0 consistency errors in database '" + db->name + "'.", 0, 1);
        p += answer(cat({b, done()}));
        return p;
    }
    const std::string obj = "Object ID 565577053, index ID 1, partition ID 72057594043039744, alloc unit ID "
                            "72057594048413696 (type In-row data)";
    p += answer(cat({error(8928, obj + ": Page (1:312) could not be processed.  See other errors for details.", 16, 1),
                     error(8939, "Table error: " + obj +
                                     ", page (1:312). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed. Values are 133129 "
                                     "and -4.",
                           16, 1),
                     error(8989, "CHECKDB found 0 allocation errors and 2 consistency errors in database '" + db->name + "'.",
                           16, 1),
                     info(8958, "repair_allow_data_loss is the minimum repair level for the errors found by DBCC CHECKDB (" +
                                    db->name + ").",
                          0, 1),
                     done(DONE_ERROR)}));
    return p;
}

plan sim::drop_database_answer(const statement &st) {
    cursor c{st.tokens};
    c.word("DROP");
    c.word("DATABASE");
    std::string name;
    if (!c.name(name)) return errors({syntax_error(c.near())});
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    std::lock_guard<std::mutex> g(mu_);
    for (const char *sys : {"master", "model", "msdb", "tempdb"})
        if (iequals(name, sys))
            return errors({error(3708, "Cannot drop the database '" + name + "' because it is a system database.", 16, 1)});
    auto it = std::find_if(databases.begin(), databases.end(), [&](const database &d) { return iequals(d.name, name); });
    if (it == databases.end())
        return errors({error(3701, "Cannot drop the database '" + name +
                                       "', because it does not exist or you do not have permission.",
                             14, 1)});
    if (it->in_use)
        return errors({error(3702, "Cannot drop database \"" + it->name + "\" because it is currently in use.", 16, 1)});
    chains_.erase(lower(it->name));
    databases.erase(it);
    return answer(done());
}

plan sim::alter_database_answer(const statement &st) {
    // ALTER DATABASE name SET RECOVERY FULL|BULK_LOGGED|SIMPLE
    // ALTER DATABASE name SET SINGLE_USER|MULTI_USER [WITH ROLLBACK IMMEDIATE]
    cursor c{st.tokens};
    c.word("ALTER");
    c.word("DATABASE");
    std::string name;
    if (!c.name(name) || !c.word("SET")) return errors({syntax_error(c.near())});
    std::string recovery;
    bool single = false, multi = false;
    if (c.word("RECOVERY")) {
        if (!c.name(recovery)) return errors({syntax_error(c.near())});
        recovery = lower(recovery);
        if (recovery != "full" && recovery != "simple" && recovery != "bulk_logged")
            return errors({syntax_error(recovery)});
    } else if (c.word("SINGLE_USER")) {
        single = true;
    } else if (c.word("MULTI_USER")) {
        multi = true;
    } else {
        return not_simulated(st);
    }
    if (c.word("WITH") && !(c.word("ROLLBACK") && c.word("IMMEDIATE")) && !c.word("NO_WAIT"))
        return errors({syntax_error(c.near())});
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    std::lock_guard<std::mutex> g(mu_);
    database *db = find_database(name);
    if (db == nullptr)
        return errors({error(5011, "User does not have permission to alter database '" + name +
                                       "', the database does not exist, or the database is not in a state that "
                                       "allows access checks.",
                             14, 1),
                       error(5069, "ALTER DATABASE statement failed.", 16, 1)});
    if (single) {
        db->in_use = false;  // ROLLBACK IMMEDIATE ends the other sessions
        return answer(done());
    }
    if (multi) return answer(done());
    const std::string was = db->recovery;
    db->recovery = recovery == "full" ? "FULL" : recovery == "simple" ? "SIMPLE" : "BULK_LOGGED";
    if (db->recovery == "SIMPLE" && was != "SIMPLE") chains_[lower(db->name)].log_broken = true;
    return answer(done());
}

plan sim::default_paths_answer(const statement &) {
    const std::string folder = default_backup_folder + "/";
    return answer(cat({colmetadata({col_nvarchar("", 520), col_nvarchar("", 520)}),
                       row({v_nvarchar(folder), v_nvarchar(folder)}), done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

}  // namespace tsrv
