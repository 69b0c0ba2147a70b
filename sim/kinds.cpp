// The backup kinds of the simulated SQL Server: the edition a backup asks
// about, the backup chain of each database (full, differential and log
// backups with their LSNs), and the checks a real server makes before it
// writes a set. Builds answers and records only; the server performs them.
#include <algorithm>
#include <cctype>

#include "sim.h"

namespace tsrv {

namespace {

bool has_ci(const std::string &hay, const char *needle) {
    std::string h = hay, n = needle;
    for (char &c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(n) != std::string::npos;
}

}  // namespace

int sim::engine_edition() const {
    // SERVERPROPERTY('EngineEdition'): 4 Express, 2 Standard (and Web), 3
    // Enterprise, Developer and Evaluation.
    if (express || has_ci(edition, "Express")) return 4;
    if (has_ci(edition, "Standard") || has_ci(edition, "Web")) return 2;
    return 3;
}

std::vector<uint8_t> sim::compression_refusal() const {
    const bool is_express = engine_edition() == 4;
    if (!is_express && !has_ci(edition, "Web")) return {};
    const std::string name = is_express && !has_ci(edition, "Express") ? "Express Edition (64-bit)" : edition;
    return error(1844, "BACKUP DATABASE WITH COMPRESSION is not supported on " + name + ".", 16, 1);
}

plan sim::edition_answer(const statement &) {
    // CAST(.. AS INT), CAST(.. AS NVARCHAR(128)), CAST(.. AS NVARCHAR(32)):
    // nullable and unnamed, as casts come back.
    const std::string major = version.substr(0, version.find('.'));
    return answer(cat({colmetadata({col_intn("", 4), col_nvarchar("", 256), col_nvarchar("", 64)}),
                       row({v_intn(engine_edition(), 4), v_nvarchar(edition), v_nvarchar(major)}),
                       done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

}  // namespace tsrv

namespace tsrv {

namespace {

std::string lower_text(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<uint8_t> cannot_find(const char *what, const std::string &name) {
    return error(15151,
                 std::string("Cannot find the ") + what + " '" + name +
                     "', because it does not exist or you do not have permission.",
                 16, 1);
}

}  // namespace

std::vector<uint8_t> sim::chain_refusal(const backup_record &rec, const database &db) {
    const chain &c = chains_[lower_text(db.name)];
    if (rec.type != 'D' && lower_text(db.name) == "master")
        return error(3024,
                     "You can only perform a full backup of the master database. Use BACKUP DATABASE to "
                     "back up the entire master database.",
                     16, 1);
    if (rec.type == 'L' && db.recovery == "SIMPLE")
        return error(4208,
                     "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use "
                     "BACKUP DATABASE or change the recovery model using ALTER DATABASE.",
                     16, 1);
    if (rec.type == 'L' && (!c.has_full || c.log_broken))
        return error(4214, "BACKUP LOG cannot be performed because there is no current database backup.",
                     16, 1);
    if (rec.type == 'I' && !c.has_full)
        return error(3035,
                     "Cannot perform a differential backup for database \"" + db.name +
                         "\", because a current database backup does not exist. Perform a full database "
                         "backup by reissuing BACKUP DATABASE, omitting the WITH DIFFERENTIAL option.",
                     16, 1);
    if (rec.encryptor_type == "CERTIFICATE" && !certificates.count(rec.encryptor))
        return cannot_find("certificate", rec.encryptor);
    if (rec.encryptor_type == "ASYMMETRIC KEY" && !asymmetric_keys.count(rec.encryptor))
        return cannot_find("asymmetric key", rec.encryptor);
    if (!rec.credential.empty() && !credentials.count(rec.credential))
        return cannot_find("credential", rec.credential);
    return {};
}

void sim::advance_chain(backup_record &rec, const database &db) {
    chain &c = chains_[lower_text(db.name)];
    lsn_ += 1000000;  // the work the database did since the last backup
    if (rec.type == 'L') {
        rec.first_lsn = c.log_next != 0 ? c.log_next : lsn_;
        rec.last_lsn = lsn_;
        rec.checkpoint_lsn = c.base_checkpoint;
        if (!rec.copy_only) c.log_next = rec.last_lsn;
    } else {
        if (!rec.copy_only) c.log_broken = false;  // the log chain starts again from this backup
        // A data backup starts with a checkpoint and ends with the log written meanwhile.
        rec.first_lsn = lsn_;
        rec.checkpoint_lsn = lsn_ + 100;
        rec.last_lsn = lsn_ + 1000;
        if (rec.type == 'D' && !rec.copy_only) {
            c.has_full = true;
            if (c.log_next == 0) c.log_next = rec.first_lsn;
        }
    }
    // A full backup's database_backup_lsn is the previous base; the others name theirs.
    rec.database_backup_lsn = c.base_checkpoint;
    if (rec.type == 'D' && !rec.copy_only) c.base_checkpoint = rec.checkpoint_lsn;
    lsn_ = rec.last_lsn + 1;
}

std::vector<std::pair<std::string, int64_t>> sim::backup_files(const backup_record &rec,
                                                               const database &db) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (size_t i = 0; i < db.files.size(); i++) {
        const bool log = db.files.size() > 1 && i + 1 == db.files.size();
        int64_t pages = db.files[i].second;
        if (rec.type == 'L') {
            if (!log) continue;
            pages = std::max<int64_t>(pages / 4, 1);
        } else if (rec.type == 'I') {
            pages = log ? std::min<int64_t>(pages, 2) : std::max<int64_t>(pages / 8, 1);
        }
        out.emplace_back(db.files[i].first, pages);
    }
    return out;
}

}  // namespace tsrv
