#!/usr/bin/env node
// The npm client tedious (TDS 7.4, no encryption) against a server of ours:
// it logs in, runs the library's database listing, backs up the first listed
// database WITH STATS = 5 and verifies the set, reads that set from msdb's
// backup history with the server's column types, takes a full, a
// differential and a log backup of a database in FULL recovery (verifying
// the log set WITH CHECKSUM), sees a log backup under SIMPLE recovery refused
// with 4208, and a wrong password gets the 18456 text. The progress messages must reach tedious while the statement
// runs, asserted one or both ways:
//   --hold-end        the server holds the statement's end until a file
//                     exists, and this script creates that file only when
//                     tedious has delivered its first 3211 message: a client
//                     (or server) that delivers them only at the end never
//                     sees the backup succeed (the server gives up with 3013).
//   --spread-ms MS    the server spreads the progress over MS milliseconds:
//                     the first and the last 3211 must arrive more than
//                     MS / 2 apart.
// usage: node tedious_backup.js [--hold-end] [--spread-ms MS] SERVER [SERVER_FLAGS...]
// Exit 0 when all holds, 1 with "FAIL: ..." lines otherwise, 77 (skipped)
// when tedious is not installed.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const {tedious, FIXTURE_PASSWORD, fail, run, errorText, runMain} = require('./tedious_common');
const WRONG_PASSWORD = 'Interop-Wrong-91c0';
const DEADLINE_MS = 120000;  // hang guard for the whole run
const LISTING_SQL =
    'SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM ' +
    'sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE ' +
    'd.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name';
const RECOVERY_MODELS = ['FULL', 'SIMPLE', 'BULK_LOGGED'];

function parseArgs(argv) {
  const o = {holdEnd: false, spreadMs: 0, server: null, serverFlags: []};
  let i = 0;
  for (; i < argv.length && argv[i].startsWith('--'); i++) {
    if (argv[i] === '--hold-end') o.holdEnd = true;
    else if (argv[i] === '--spread-ms' && i + 1 < argv.length) o.spreadMs = Number(argv[++i]);
    else throw new Error('unknown option ' + argv[i]);
  }
  if (i >= argv.length || !(o.spreadMs >= 0)) throw new Error('usage: tedious_backup.js [--hold-end] [--spread-ms MS] SERVER [FLAGS...]');
  o.server = argv[i];
  o.serverFlags = argv.slice(i + 1);
  if (!o.holdEnd && o.spreadMs === 0) throw new Error('give --hold-end, --spread-ms or both');
  return o;
}

// Starts the server on port 0 and resolves with {proc, port} once it prints
// its "listening on" line.
// Its temporary files (a data folder) go below tmp.
function startServer(binary, flags, tmp) {
  return new Promise((resolve, reject) => {
    const env = Object.assign({}, process.env,
                              {TDS_TEST_PASSWORD: FIXTURE_PASSWORD, SQLKEEP_SIM_PASSWORD: FIXTURE_PASSWORD, TMPDIR: tmp});
    const proc = childProcess.spawn(binary, ['--port', '0'].concat(flags), {env, stdio: ['ignore', 'pipe', 'pipe']});
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error('server exited with ' + code + ' before listening: ' + stderr)));
    const lines = readline.createInterface({input: proc.stdout});
    lines.once('line', (line) => {
      const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (!m) {
        proc.kill('SIGKILL');
        reject(new Error('unexpected first line from the server: ' + JSON.stringify(line)));
        return;
      }
      proc.removeAllListeners('exit');
      resolve({proc, port: Number(m[1])});
    });
  });
}

function connect(port, password) {
  const conn = new tedious.Connection({
    server: '127.0.0.1',
    authentication: {type: 'default', options: {userName: 'sa', password}},
    options: {
      port,
      encrypt: false,
      trustServerCertificate: true,
      tdsVersion: '7_4',
      connectTimeout: 30000,
      requestTimeout: 60000,
    },
  });
  // tedious sends its session SET batch after the login and reports an
  // error in it only as an event: the connection is refused for it here.
  const refused = [];
  const onError = (e) => refused.push(e.number + ' ' + e.message);
  conn.on('errorMessage', onError);
  return new Promise((resolve, reject) => {
    conn.connect((err) => {
      conn.removeListener('errorMessage', onError);
      if (err) reject(err);
      else if (refused.length) reject(new Error('the server refused the session settings: ' + refused.join('; ')));
      else resolve(conn);
    });
  });
}

// The same with the result's column metadata: resolves with {cols, rows, error}.
function runWithMeta(conn, sql) {
  return new Promise((resolve) => {
    const rows = [];
    let cols = [];
    const req = new tedious.Request(sql, (error) => resolve({cols, rows, error}));
    req.on('columnMetadata', (c) => { cols = c; });
    req.on('row', (columns) => rows.push(columns.map((c) => c.value)));
    conn.execSqlBatch(req);
  });
}

function tsqlString(s) {
  return "N'" + s.replace(/'/g, "''") + "'";
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sqlkeep-tedious-'));
  const holdFile = path.join(tmp, 'first-progress-seen');
  const flags = opts.serverFlags.concat(opts.holdEnd ? ['--hold-end', holdFile] : []);
  const {proc, port} = await startServer(opts.server, flags, tmp);
  let conn = null;
  try {
    conn = await connect(port, FIXTURE_PASSWORD);
    console.log('connected to 127.0.0.1:' + port);

    // The listing, as the library sends it.
    const listing = await run(conn, LISTING_SQL);
    if (listing.error) throw new Error('listing failed: ' + errorText(listing.error));
    if (listing.rows.length === 0) throw new Error('listing returned no row');
    for (const [name, size, model] of listing.rows) {
      console.log('database ' + name + ' ' + size + ' MB ' + model);
      if (typeof name !== 'string' || name === '' || !(size === null || Number.isInteger(size)) ||
          !RECOVERY_MODELS.includes(model)) {
        fail('malformed listing row ' + JSON.stringify([name, size, model]));
      }
    }

    // The backup, with the progress messages timed as they arrive.
    const db = listing.rows[0][0];
    const diskPath = '/var/opt/mssql/data/' + db + '.bak';  // the server's default backup folder
    const backupSql = 'BACKUP DATABASE [' + db.replace(/]/g, ']]') + '] TO DISK = ' + tsqlString(diskPath) +
                      ' WITH INIT, STATS = 5';
    const progress = [];  // {percent, at}
    const other = [];     // {number, message}
    const started = Date.now();
    const backup = await run(conn, backupSql, (info) => {
      const m = /^(\d+) percent processed\.$/.exec(info.message);
      if (info.number === 3211 && m) {
        progress.push({percent: Number(m[1]), at: Date.now() - started});
        console.log('progress ' + m[1] + '% at ' + (Date.now() - started) + ' ms');
        if (progress.length === 1 && opts.holdEnd) fs.writeFileSync(holdFile, 'seen\n');
      } else {
        other.push({number: info.number, message: info.message});
        console.log('message ' + info.number + ': ' + info.message);
      }
    });
    const elapsed = Date.now() - started;
    console.log('backup finished after ' + elapsed + ' ms' + (backup.error ? ': ' + errorText(backup.error) : ''));
    if (backup.error) fail('BACKUP DATABASE failed: ' + errorText(backup.error));

    // Percentages as the server words them: rising, ending at 100 (a real
    // server's steps are approximate, so no exact list).
    const percents = progress.map((p) => p.percent);
    if (percents.length < 2 || percents[percents.length - 1] !== 100 ||
        percents.some((p, k) => p < 1 || (k > 0 && p <= percents[k - 1]))) {
      fail('3211 percentages ' + JSON.stringify(percents) + ': expected at least two, rising, ending at 100');
    }
    if (!other.some((o) => o.number === 4035)) fail('no 4035 "Processed N pages" message');
    const totals = other.filter((o) => o.number === 3014);
    if (totals.length !== 1 || !/^BACKUP DATABASE successfully processed \d+ pages in /.test(totals[0].message)) {
      fail('no single 3014 success message: ' + JSON.stringify(other));
    }
    if (opts.holdEnd && !fs.existsSync(holdFile)) fail('no 3211 message reached tedious, so the hold file was never created');
    if (opts.spreadMs > 0 && progress.length >= 2) {
      const apart = progress[progress.length - 1].at - progress[0].at;
      if (!(apart > opts.spreadMs / 2)) {
        fail('first and last 3211 arrived ' + apart + ' ms apart, not more than ' + opts.spreadMs / 2 +
             ' ms: the progress was not delivered as it happened');
      }
    }

    // The set just written is found and valid.
    const verifyInfo = [];
    const verify = await run(conn, 'RESTORE VERIFYONLY FROM DISK = ' + tsqlString(diskPath),
                             (info) => verifyInfo.push(info));
    if (verify.error) fail('RESTORE VERIFYONLY failed: ' + errorText(verify.error));
    if (!verifyInfo.some((i) => i.number === 3262 && i.message === 'The backup set on file 1 is valid.')) {
      fail('RESTORE VERIFYONLY gave no 3262 "The backup set on file 1 is valid."');
    }

    // The server's history of that backup, as tedious decodes msdb's column
    // types: INT, CHAR(1), NUMERIC(25,0) LSNs, DATETIME, NUMERIC(20,0)
    // sizes, BIT, NVARCHAR, and TINYINT from backupmediafamily.
    const history = await runWithMeta(conn,
        'SELECT TOP (1) bs.backup_set_id, bs.position, bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, ' +
        'bs.database_backup_lsn, bs.backup_start_date, bs.backup_finish_date, bs.backup_size, ' +
        'bs.compressed_backup_size, bs.has_backup_checksums, bs.is_copy_only, bs.database_name, ' +
        'mf.family_sequence_number, mf.physical_device_name FROM msdb.dbo.backupset bs ' +
        'JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id ' +
        'WHERE bs.database_name = ' + tsqlString(db) + ' ORDER BY bs.backup_set_id DESC');
    if (history.error) {
      fail('history query failed: ' + errorText(history.error));
    } else if (history.rows.length !== 1) {
      fail('history query gave ' + history.rows.length + ' rows, not 1');
    } else {
      const want = [['IntN', 4], ['IntN', 4], ['Char', 1], ['NumericN', 25], ['NumericN', 25], ['NumericN', 25],
                    ['NumericN', 25], ['DateTimeN', 8], ['DateTimeN', 8], ['NumericN', 20], ['NumericN', 20],
                    ['BitN', 1], ['BitN', 1], ['NVarChar', 256], ['IntN', 1], ['NVarChar', 520]];
      const got = history.cols.map((c) => [c.type.name, c.type.name === 'NumericN' ? c.precision : c.dataLength]);
      if (JSON.stringify(got) !== JSON.stringify(want)) {
        fail('history columns ' + JSON.stringify(got) + ', expected ' + JSON.stringify(want));
      }
      const [, position, type, firstLsn, lastLsn, , , started, finished, size, , , copyOnly, name, family, device] =
          history.rows[0];
      console.log('history: set ' + position + ' type ' + type + ' LSNs ' + firstLsn + '..' + lastLsn +
                  ' from ' + started.toISOString() + ' size ' + size + ' on ' + device);
      if (position !== 1 || type !== 'D' || name !== db || family !== 1 || device !== diskPath || copyOnly !== false) {
        fail('history row ' + JSON.stringify(history.rows[0]));
      }
      if (!(firstLsn > 1e15 && lastLsn > firstLsn) || !(size > 0)) fail('history numbers ' + JSON.stringify(history.rows[0]));
      if (!(started instanceof Date) || !(finished instanceof Date) || finished < started ||
          Math.abs(finished.getTime() - Date.now()) > 24 * 3600 * 1000) {
        fail('history times ' + started + ' .. ' + finished);
      }
    }

    // A differential and a log backup of a database in FULL recovery, after
    // its full backup: each kind's own 3014 text, and the log set verified
    // with its checksums. A log backup under SIMPLE recovery is refused.
    const fullDb = listing.rows.find((r) => r[2] === 'FULL');
    const simpleDb = listing.rows.find((r) => r[2] === 'SIMPLE');
    if (!fullDb || !simpleDb) fail('the listing has no database in FULL and none in SIMPLE recovery');
    if (fullDb && simpleDb) {
      const q = (name) => '[' + name.replace(/]/g, ']]') + ']';
      const base = '/var/opt/mssql/data/' + fullDb[0];
      const kinds = [
        ['BACKUP DATABASE ' + q(fullDb[0]) + ' TO DISK = ' + tsqlString(base + '_full.bak') +
         ' WITH INIT, STATS = 50, CHECKSUM', /^BACKUP DATABASE successfully processed \d+ pages in /],
        ['BACKUP DATABASE ' + q(fullDb[0]) + ' TO DISK = ' + tsqlString(base + '_diff.bak') +
         ' WITH DIFFERENTIAL, INIT, STATS = 50, CHECKSUM',
         /^BACKUP DATABASE WITH DIFFERENTIAL successfully processed \d+ pages in /],
        ['BACKUP LOG ' + q(fullDb[0]) + ' TO DISK = ' + tsqlString(base + '_log.trn') +
         ' WITH INIT, STATS = 50, CHECKSUM', /^BACKUP LOG successfully processed \d+ pages in /],
      ];
      for (const [sql, want] of kinds) {
        const infos = [];
        const r = await run(conn, sql, (info) => infos.push(info));
        const total = infos.find((i) => i.number === 3014);
        console.log(sql.split(' TO ')[0] + ': ' + (r.error ? errorText(r.error) : total && total.message));
        if (r.error) fail(sql + ' failed: ' + errorText(r.error));
        else if (!total || !want.test(total.message)) fail(sql + ': no 3014 like ' + want + ': ' + JSON.stringify(infos));
      }
      const logInfo = [];
      const logVerify = await run(conn, 'RESTORE VERIFYONLY FROM DISK = ' + tsqlString(base + '_log.trn') +
                                  ' WITH CHECKSUM', (info) => logInfo.push(info));
      if (logVerify.error) fail('RESTORE VERIFYONLY of the log backup failed: ' + errorText(logVerify.error));
      else if (!logInfo.some((i) => i.number === 3262)) fail('the log backup was not verified: no 3262');
      const refused = await run(conn, 'BACKUP LOG ' + q(simpleDb[0]) + ' TO DISK = ' +
                                tsqlString('/var/opt/mssql/data/simple.trn'));
      const text = refused.error ? errorText(refused.error) : '';
      console.log('log backup under SIMPLE recovery: ' + text);
      if (!text.includes('The statement BACKUP LOG is not allowed while the recovery model is SIMPLE.')) {
        fail('a log backup under SIMPLE recovery was not refused with 4208: ' + text);
      }
    }
    conn.close();
    conn = null;

    // A wrong password: tedious reports the server's 18456 text.
    try {
      const c = await connect(port, WRONG_PASSWORD);
      c.close();
      fail('a wrong password logged in');
    } catch (e) {
      if (!errorText(e).includes("Login failed for user 'sa'.")) fail('wrong password: ' + errorText(e));
      else console.log('wrong password: ' + errorText(e));
    }
  } finally {
    if (conn) conn.close();
    proc.kill('SIGTERM');
    fs.rmSync(tmp, {recursive: true, force: true});
  }
}

runMain(main, 'tedious interop', DEADLINE_MS);
