// SQL Server behaviour behind the test server's on_batch and on_other hooks:
// the version and database listing queries, BACKUP DATABASE with progress
// messages and RESTORE VERIFYONLY over simulated backup files, the session
// SET options clients send. Every batch is read as T-SQL (bracketed
// identifiers, N'...' literals, comments); what is not simulated fails with
// the error a real server gives, never with an empty success. No sockets
// here: the server performs the plans.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msdb.h"
#include "s3_upload.h"
#include "tds_server.h"

namespace tsrv {

struct database {
    std::string name;
    int size_mb = 0;
    std::string recovery = "FULL";                       // recovery_model_desc
    std::vector<std::pair<std::string, int64_t>> files;  // logical name, pages a backup processes
    bool online = true;      // state 0; offline databases are not listed and cannot be backed up
    bool null_size = false;  // the listing's size column comes back NULL
    int64_t damaged_page = 0;  // a data page whose checksum fails (0: none): CHECKSUM stops at it (3043)
    bool read_only = false;    // sys.databases.is_read_only
    // Restores (restore.cpp). Pages whose checksums pass but whose contents
    // DBCC CHECKDB finds inconsistent: its backups carry them, a restore of
    // one brings them back, CHECKDB reports them.
    bool inconsistent = false;
    bool in_use = false;     // other sessions use it: RESTORE fails 3101, DROP 3702
    bool restoring = false;  // state RESTORING: a restore sequence waits for more
    bool standby = false;    // restored WITH STANDBY: ONLINE, read-only, is_in_standby 1
    uint64_t redo_lsn = 0;   // while restoring: the LSN the next log backup must hold
    uint64_t restored_base = 0;  // while restoring: the checkpoint LSN of the full restored
    bool diff_applied = false;
    std::vector<std::string> paths = {};  // physical file names by the files' index; empty: the defaults
    std::string family_guid = {}, fork_guid = {};  // its identity and recovery fork (empty: made from its name)
    // state 0 in sys.databases: online and not waiting in a restore sequence
    // (one restored WITH STANDBY has finished its sequence: online)
    bool state_online() const { return online && !restoring; }
};

// One BACKUP statement as the simulator parsed and ran it: what a real
// server keeps in msdb.dbo.backupset and backupmediafamily.
struct backup_record {
    std::string database, path;        // path: the first device
    std::vector<std::string> devices;  // every device (stripe), in order
    bool url = false;                  // TO URL
    char type = 'D';                   // backupset.type: D full, I differential, L log
    int stats = 0;                     // STATS = n (0: not given)
    bool compression = false, copy_only = false, init = false, checksum = false;
    std::string name, description, credential;
    std::string encryption_algorithm, encryptor;  // encryptor: the certificate or asymmetric key
    std::string encryptor_type;                   // "CERTIFICATE" or "ASYMMETRIC KEY"
    int64_t max_transfer_size = 0, buffer_count = 0;
    std::string s3_region = "us-east-1";  // what an S3 URL's requests are signed for (BACKUP_OPTIONS)
    int position = 0;  // backup set position in the file; 0 when the backup failed before writing
    bool completed = false;  // false: refused, or the client went away before the totals
    // Filled when the set is written (completed):
    int backup_set_id = 0, media_set_id = 0;
    uint64_t first_lsn = 0, last_lsn = 0, checkpoint_lsn = 0, database_backup_lsn = 0;
    int64_t pages = 0, backup_size = 0, compressed_backup_size = 0;  // sizes in bytes
    int64_t started_ms = 0, finished_ms = 0;                          // Unix time in milliseconds
    std::string fork_guid, set_guid;  // the recovery fork it ends on and the set's GUID (upper-case text)
};

// One backup set as one media family (file) holds it.
struct media_set {
    std::string database;
    bool damaged = false, compressed = false, copy_only = false;
    int64_t pages = 0;  // pages the backup processed (the 3014 count)
    char type = 'D';    // D, I or L
    bool checksum = false;
    int families = 1, family = 1;  // the media set's families and this file's number
    uint64_t media_id = 0;         // the same in every family of one media set
    // What RESTORE HEADERONLY and FILELISTONLY read back, and a restore needs.
    uint64_t first_lsn = 0, last_lsn = 0, checkpoint_lsn = 0, database_backup_lsn = 0;
    int64_t started_ms = 0, finished_ms = 0;  // Unix milliseconds
    std::string set_guid, family_guid, fork_guid, recovery = "FULL";
    bool inconsistent = false;
    struct file {
        std::string logical, physical;
        char type = 'D';  // D data, L log
        int64_t pages = 0;
    };
    std::vector<file> files;
};

// What opening a backup device found: the operating-system errors that a
// real server quotes in message 3201, and media it cannot read (3241).
// in_use: another backup has the file open for writing (a sharing violation).
enum class media_error { ok, access_denied, file_not_found, path_not_found, not_media, in_use };

// Whether a URL names S3 storage (s3://...), which a server writes itself.
bool s3_url(const std::string &url);
// The operating-system error a server quotes in 3201 and 3202 for what an
// S3 endpoint did ("5(Access is denied.)" for a refused signature ...),
// for writes and reads alike.
std::string s3_os_error(s3::outcome o);
// Whether the media families read (one list of sets per device) are every
// family of one media set.
bool whole_media_set(const std::vector<std::vector<media_set>> &files);
// What a server answers to a MAXTRANSFERSIZE, BUFFERCOUNT or BLOCKSIZE (opt,
// lower case) it cannot use (3250, 3217, 3253), s3 for an S3 URL's limits;
// empty for a value it takes.
std::vector<uint8_t> transfer_option_refusal(const std::string &opt, long v, bool s3);

// "5(Access is denied.)" and its kin: the text 3201 quotes after
// "Operating system error ". Empty for ok and not_media.
std::string os_error_text(media_error e);

// Where backup sets live when the sim is not to keep them in memory (the
// standalone simulator keeps them in files). Called with the sim's lock
// held, from the connections' threads; the path is the statement's text.
struct media_store {
    virtual ~media_store() = default;
    // Whether a backup may write to path, as a server's file system answers:
    // path_not_found when a folder on the way does not exist (nothing is
    // ever created), access_denied where writing is not allowed.
    virtual media_error prepare(const std::string &path) = 0;
    // The sets in path, in file order: ok, file_not_found when there is no
    // file yet, not_media for a file this store did not write, or an OS error.
    virtual media_error read(const std::string &path, std::vector<media_set> &sets) = 0;
    // Replaces the file's sets. False with the OS error's text (as in 3202:
    // "112(There is not enough space on the disk.)") when it could not.
    virtual bool write(const std::string &path, const std::vector<media_set> &sets,
                       std::string &os_error) = 0;
    // Deletes the file path names (xp_delete_file): ok, file_not_found,
    // not_media for a file that holds no backup sets, or an OS error. A
    // store that cannot delete answers access_denied.
    virtual media_error remove(const std::string &path) {
        (void)path;
        return media_error::access_denied;
    }
};

// Seconds the simulated wall clock (backup dates, GETDATE()) is ahead of the
// real one (negative: behind): the whole number in the file the simulator
// was given with set_clock_file, read at each use; 0 without one.
int64_t clock_offset_ms();
void set_clock_file(const std::string &path);

// A statement split into T-SQL tokens, or the reason it cannot be.
struct tsql_token {
    enum kind { word, quoted_ident, string, number, punct, end } k = end;
    std::string
        text;  // word/number/punct: as written; quoted_ident/string: the value, escapes undone
    bool national = false;  // a string written N'...'
    uint32_t line = 1;      // the batch's line the token starts on
};
// Splits T-SQL text into tokens: [ident] with ]] for ], '...' and N'...' with
// '' for ', -- and nested /* */ comments as white space. On an unclosed quote
// or comment returns false and sets err_number/err_text to what the server
// would report (105 or 113).
bool tsql_lex(const std::string &sql, std::vector<tsql_token> &out, int &err_number,
              std::string &err_text);

// The folder a real SQL Server on Linux writes a backup to when the path is
// a bare file name; the simulated file system starts with it.
inline const std::string default_backup_folder = "/var/opt/mssql/data";

// What the catalogue reports about the connection a batch came on
// (SUSER_SNAME(), @@SPID, DB_NAME(), sys.dm_exec_connections).
struct session_values {
    std::string login = "sa";
    std::string auth_scheme = "SQL";  // SQL, NTLM or KERBEROS
    std::string database = "master";
    std::string host_name, app_name;
    int spid = 51;
    int trancount = 0;  // @@TRANCOUNT
    bool nocount = false;  // SET NOCOUNT ON: DONE tokens carry no DONE_COUNT
};

// One statement as the dispatcher hands it to its handler: the batch's
// text, the statement's tokens (the last one of kind end), the tokens
// that stood where the matched shape has a '?', and the connection's values.
struct statement {
    std::string sql;
    std::vector<tsql_token> tokens;
    std::vector<tsql_token> holes;
    session_values who;
    bool first = true;  // the batch's first statement (a bare name there is a procedure call)
    size_t conn = 0;  // the connection it came on (its transaction)
};

struct sim;
struct s3_object;   // s3_read.cpp: one object of a media set read from a bucket
struct s3_reading;  // s3_read.cpp: the reading of those objects, range by range
struct url_options;  // s3_options.h: a statement's BACKUP_OPTIONS or RESTORE_OPTIONS
struct batch_run;  // batch.cpp: the statements of one batch as they run
// A row of the statement table: a shape and the member that answers it.
struct statement_row {
    const char *shape;
    plan (sim::*handle)(const statement &);
};

struct sim {
    std::vector<database> databases;  // default: a few realistic user databases (with files)
    std::string version = "16.0.4135.4", edition = "Developer Edition (64-bit)";
    bool express = false;  // Express Edition (as is an edition naming Express or Web): COMPRESSION fails 1844, 3013
    int backup_ms = 200;   // the 3211 messages are spread over this time
    // When set: before the messages after "100 percent processed." wait until
    // it returns true; when it has not within hold_end_ms the statement ends
    // with 3013 instead of the totals, and no set is written.
    std::function<bool()> hold_end;
    int hold_end_ms = 20000;
    std::set<std::string> unwritable;  // in memory: paths refused with 3201 ... 5(Access is
                                       // denied.) then 3013
    // In memory: the folders that exist (with their parents and "/"); a
    // backup to any other folder fails with 3201 ... 3(The system cannot find
    // the path specified.). Compared without case, '\\' and '/' alike.
    std::set<std::string> folders = {default_backup_folder};
    bool fail_version_query = false;
    // msdb: when set, the login may not read the backup history (229).
    bool msdb_unreadable = false;
    // Databases for which this replica is not the preferred backup replica
    // of their availability group, in lower case.
    std::set<std::string> not_preferred;
    // 4035 in a wording where the page count follows the names, as some of
    // the server's languages put it.
    bool pages_after_names = false;
    // Server certificates, asymmetric keys and credentials a backup may name;
    // any other name fails with 15151.
    std::set<std::string> certificates = {"BackupCert"}, asymmetric_keys = {"BackupKey"},
                          credentials = {"BackupCredential"};
    // S3 backups (credentials.cpp, s3_upload.cpp): the CA certificates (PEM
    // file) the server trusts for its https endpoints, as a server on Linux
    // keeps them in its ca-certificates folder (empty: the system's); the
    // objects of BACKUP TO URL = 's3://...' hold the reported size divided by
    // this, so tests of large databases stay fast.
    std::string url_ca_file;
    int64_t url_size_divisor = 1;
    // RESTORE ... FROM URL = 's3://...' reads the objects back (s3_read.cpp):
    // a pause between two ranged GETs (so tests can cancel mid-read), and
    // where each GET is told, one line each (never a key).
    int url_read_gap_ms = 0;
    std::function<void(const std::string &line)> s3_log;
    // sys.credentials without the secrets: what CREATE CREDENTIAL made.
    struct credential_row {
        int id = 0;
        std::string name, identity;
        int64_t created_ms = 0, modified_ms = 0;
    };
    std::vector<credential_row> credential_rows() const;
    // Null: backup sets are kept in memory, keyed by the path's text. Set
    // before the first statement.
    std::shared_ptr<media_store> media;

    sim();
    ~sim();  // stops the server it was installed on, so no plan runs on a dead sim
    sim(const sim &) = delete;
    sim &operator=(const sim &) = delete;

    // Backup sets per path: position P of each new set (1, 2, ...); the next
    // set written to path will be damaged (its verification fails with 3241).
    void damage_next_set(const std::string &path);
    int sets_in(
        const std::string &path) const;  // sets now in the file at path (0: none, unreadable)
    std::vector<std::string> statements() const;  // every batch text the sim answered
    std::vector<backup_record> backups() const;   // every BACKUP statement, in order
    // msdb.dbo.restorehistory: one row per RESTORE DATABASE or LOG that completed.
    struct restore_record {
        std::string destination_database, device;
        char restore_type = 'D';  // D database, I differential, L log
        int position = 0;
        bool replace = false, recovery = false;
        std::string stop_at;
        int64_t restore_ms = 0;  // Unix milliseconds
    };
    std::vector<restore_record> restores() const;
    int restore_ms = 100;  // a RESTORE's 3211 messages are spread over this time
    int checkdb_ms = 20;   // DBCC CHECKDB takes this long
    // The database a name finds (case-insensitive), or null; mu_ held or not.
    database *find_database(const std::string &name);
    std::vector<history_set> history() const;     // msdb.dbo.backupset, in backup_set_id order
    // Whether the server has the fn_hadr_* functions (SQL Server 2012, major
    // version 11, and later).
    bool has_availability_groups() const;
    void install(server &);  // sets on_batch and on_other (and keeps the server's other hooks)

    // The answer to one batch (exposed for tests and the standalone simulator):
    // its statements answered in turn (batch.cpp), on connection conn (whose
    // transaction it may begin or end), with that connection's values.
    plan answer_batch(const std::string &sql, size_t conn = 0);
    plan answer_batch(const std::string &sql, const session_values &who, size_t conn = 0);
    // The values the catalogue reports for connection conn (install() records
    // the login's name, database and application; a Windows login replaces
    // them with its own). Connections never set get the defaults.
    void set_session(size_t conn, const session_values &v);
    session_values session_of(size_t conn) const;
    // Connection conn has ended (install() hooks it to the server's
    // on_close): its open transaction is rolled back and its values go, so
    // nothing of it outlives the session, as on a real server.
    void connection_closed(size_t conn);
    // The connections the sim holds values or a transaction for.
    size_t connections_held() const;
    // The databases as they are now (a restore may add or change one), copied
    // under the sim's lock.
    std::vector<database> databases_snapshot() const;
    // The text of @@VERSION.
    std::string version_text() const;
    // SERVERPROPERTY('EngineEdition') of this edition.
    int engine_edition() const;
    // The answer to a request of another type (RPC 0x03, bulk load 0x07,
    // transaction manager 0x0E): none is simulated, each gets an error.
    plan answer_other(const request &r);

    // Transactions (transactions.cpp): a transaction manager request (type
    // 0x0E) answered with the ENVCHANGE a real server sends, and the
    // connection's @@TRANCOUNT.
    plan transaction_request_answer(const request &r);
    int trancount(size_t conn) const;

    // The statements the simulator answers, in the order they are tried.
    static const std::vector<statement_row> &statement_table();

    // xp_delete_file on one backup file (xp_delete.cpp).
    plan xp_delete_answer(const statement &st);

   private:
    mutable std::mutex mu_;
    // Guarded by mu_:
    std::vector<std::string> statements_;
    std::vector<backup_record> backups_;
    std::map<std::string, std::vector<media_set>> memory_media_;  // when media is null
    std::set<std::string> damage_next_;
    std::function<void()> stop_server_;
    std::map<size_t, session_values> sessions_;
    // The backup chain of each database (kinds.cpp), by lower-case name.
    struct chain {
        bool has_full = false;        // a full backup (not COPY_ONLY) was taken
        uint64_t base_checkpoint = 0;  // its checkpoint_lsn: the differential base
        uint64_t log_next = 0;         // first_lsn of the next log backup
        bool log_broken = false;       // the recovery model went through SIMPLE: no log backup until a data backup
        bool operator==(const chain &) const = default;
    };
    std::map<std::string, chain> chains_;
    std::vector<restore_record> restores_;
    // CREATE CREDENTIAL's credentials by lower-case name (credentials.cpp).
    struct stored_credential {
        credential_row row;
        std::string secret;
    };
    std::map<std::string, stored_credential> credentials_;
    int next_credential_id_ = 65536;
    uint64_t lsn_ = 37000000010400001;  // the server's current LSN, grows with every backup
    // The open transaction of each connection that has one (transactions.cpp).
    struct transaction {
        int count = 0;            // @@TRANCOUNT
        uint64_t descriptor = 0;  // MS-TDS transaction descriptor, in the ENVCHANGEs
        std::string name;         // the outermost BEGIN's name, if any
        std::set<std::string> savepoints;
    };
    std::map<size_t, transaction> transactions_;
    uint64_t last_descriptor_ = 0;
    transaction &transaction_locked(size_t conn);  // mu_ held; made when missing
    void end_transaction_locked(size_t conn);
    // BEGIN TRAN, COMMIT, ROLLBACK, SAVE TRAN; and the 3021 refusal of a
    // BACKUP or RESTORE inside a transaction (empty when it may run).
    plan transaction_answer(const statement &);
    std::vector<uint8_t> transaction_refusal(const statement &) const;
    int media_sets_ = 0;
    // Backups under way: per database one data backup ("name|D") and one log
    // backup ("name|L") at a time, as the server's backup lock allows, and
    // every device being written (lower case), which no other backup may
    // open. A media_writer (sim.cpp) holds them for one backup.
    struct media_writer;
    std::set<std::string> busy_backups_, busy_devices_;
    std::condition_variable writers_done_;  // a media_writer let go; waits hold mu_
    bool stopping_ = false;                 // the sim is going away: waits end

    // The error for a statement that no row matches (102, 207, 208, 2812 ...),
    // and error 50000 for a well-formed form a handler does not simulate.
    plan unmatched(const statement &);
    plan not_simulated(const statement &);
    // One statement of a batch: the statement table, else unmatched; SET
    // statements answer without a DONE of their own (dispatch.cpp).
    plan answer_statement(statement &st);
    // A batch split into statements and answered in turn (batch.cpp).
    plan run_batch(const std::string &sql, const std::vector<tsql_token> &t,
                   const session_values &who, size_t conn);
    // USE: the connection's database for the statements after it (batch.cpp).
    plan use_database(batch_run &run, size_t k);
    // A SELECT evaluated over the simulated catalogue (sql_engine.cpp).
    plan select_answer(const statement &);
    // PRINT: its text as INFO 0, without a DONE of its own (sql_engine.cpp).
    plan print_answer(const statement &);
    // The error a statement meets before the batch runs (syntax, names of
    // objects the server has), or empty: batch.cpp asks it of every
    // statement first, as a server compiles the whole batch.
    std::vector<uint8_t> compile_error(const statement &);
    // Statement handlers: one per row of statement_table() (dispatch.cpp).
    plan version_answer(const statement &);
    plan at_version_answer(const statement &);
    plan listing_answer(const statement &);
    plan select_int_answer(const statement &);
    plan backup_answer(const statement &);
    plan verify_answer(const statement &);
    // Restores (restore.cpp): the media's headers, RESTORE DATABASE and LOG
    // with the chain rules, the database states they leave, CHECKDB, DROP
    // DATABASE, ALTER DATABASE's recovery model and user access.
    plan headeronly_answer(const statement &);
    plan filelistonly_answer(const statement &);
    plan labelonly_answer(const statement &);
    plan restore_answer(const statement &);
    plan checkdb_answer(const statement &);
    plan drop_database_answer(const statement &);
    plan alter_database_answer(const statement &);
    plan default_paths_answer(const statement &);
    // The sets of the media devices name, checked as a restore reads them:
    // empty with the error (3201, 3241, 3132) when they cannot be read; mu_ held.
    // fetched: the sets of each device as read from a bucket (s3_read.cpp)
    // instead of the sim's store.
    std::vector<uint8_t> read_media_locked(const std::vector<std::string> &devices, bool url,
                                           std::vector<media_set> &sets,
                                           const std::vector<std::vector<media_set>> *fetched = nullptr);
    // RESTORE DATABASE and LOG; fetched as for read_media_locked (null: a
    // bucket's objects are read first).
    plan restore_from(const statement &, const std::vector<std::vector<media_set>> *fetched);
    // Fills a written set's restore metadata from its backup and database; mu_ held.
    void describe_set_locked(media_set &set, backup_record &rec, const database &db);
    // Backup kinds (differential, log, checksum, stripes, URL, encryption),
    // kinds.cpp: the edition check, and the chain the backup handler keeps.
    plan edition_answer(const statement &);
    // Why COMPRESSION fails on this edition (1844: Express and Web cannot
    // compress), or an empty list.
    std::vector<uint8_t> compression_refusal() const;
    // Why a backup of this kind cannot be taken now (4208, 4214, 3035, 3024,
    // 15151), or an empty list; called with mu_ held.
    std::vector<uint8_t> chain_refusal(const backup_record &rec, const database &db);
    // Gives a written set its LSNs and moves the chain on; mu_ held.
    void advance_chain(backup_record &rec, const database &db);
    // The 4035 lines' files and page counts of a backup of this kind.
    static std::vector<std::pair<std::string, int64_t>> backup_files(const backup_record &rec,
                                                                     const database &db);

    // Credentials (credentials.cpp): CREATE, ALTER and DROP CREDENTIAL, and
    // the S3 keys the most specific credential for a URL holds (false when
    // none matches or it is no S3 credential); mu_ held.
    plan create_credential_answer(const statement &);
    plan alter_credential_answer(const statement &);
    plan drop_credential_answer(const statement &);
    bool s3_keys_locked(const std::string &url, std::string &access, std::string &secret) const;
    // S3 backups (s3_backup.cpp). The refusal of an s3:// backup before it
    // sends anything (version, edition, credential, MAXTRANSFERSIZE), else
    // the uploads to make, one per device; mu_ held.
    std::vector<uint8_t> s3_prepare_locked(const backup_record &rec, const database &db,
                                           std::vector<s3::upload> &uploads);
    // Begins every upload, then puts every part and completes them: empty,
    // or the error a server answers (3201 on opening, 3202 on writing);
    // mu_ not held. A failure leaves the uploads begun unfinished. The parts
    // stop as soon as cancelled() answers true (stopped set, nothing
    // returned): no request is under way when s3_finish returns.
    std::vector<uint8_t> s3_begin(std::vector<s3::upload> &uploads);
    std::vector<uint8_t> s3_finish(std::vector<s3::upload> &uploads, const std::function<bool()> &cancelled,
                                   bool &stopped);
    // Gives each upload the media header of its family's sets (families[f]
    // for uploads[f]); an object is never smaller than its header.
    // S3 reads (s3_read.cpp). The media headers of the objects devices
    // name, one family each (files[i] for devices[i]), read with the keys of
    // each URL's credential: empty, or the error that says why not (3201
    // with the operating-system error, in state; 3241 for an object that is
    // no backup); mu_ not held. objects, when given, gets what a whole read
    // needs. Every request is signed for region (RESTORE_OPTIONS).
    std::vector<uint8_t> s3_read_headers(const std::vector<std::string> &devices, uint8_t state,
                                         std::vector<std::vector<media_set>> &files,
                                         std::vector<s3_object> *objects, const std::string &region);
    // What HEADERONLY, FILELISTONLY and LABELONLY do first: RESTORE_OPTIONS'
    // region, then, for s3 URLs (s3 set), the objects' headers into fetched.
    // Empty, or the error to answer before 3013; mu_ not held.
    std::vector<uint8_t> s3_header_read(const std::vector<std::string> &devices, bool url,
                                        const url_options &options, bool &s3,
                                        std::vector<std::vector<media_set>> &fetched);
    // A plan that reads every byte of the objects in ranges of range_bytes
    // (0: 10 MiB) and compares them with what the backup wrote, then goes on
    // with then(); a short or damaged object ends it with 3203 or 3241 and
    // 3013 (abnormal's text), a cancel with 3204 and 3013.
    plan s3_read_all(std::vector<s3_object> objects, int64_t range_bytes, const std::string &abnormal,
                     std::function<plan()> then);
    plan s3_read_step(std::shared_ptr<s3_reading> r, const std::string &abnormal, const std::function<plan()> &then);
    static void s3_set_heads(std::vector<s3::upload> &uploads, const std::vector<std::vector<media_set>> &families);

    // msdb history and listings:
    plan history_select_answer(const statement &);
    plan database_state_answer(const statement &);
    plan preferred_replicas_answer(const statement &);
    plan preferred_replica_answer(const statement &);
    std::vector<std::string> online_user_databases() const;  // holding mu_ or not: reads databases only
    // msdb.dbo.backupset's rows from the completed backups; mu_ held.
    std::vector<history_set> history_locked() const;
};

}  // namespace tsrv
