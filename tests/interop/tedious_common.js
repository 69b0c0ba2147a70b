// What the tedious interop scripts share: loading tedious (exit 77, skipped,
// when it is not installed), the fixture password, failure lines, one SQL
// batch as the library sends it, and the text of tedious's errors.
'use strict';

const path = require('path');

let tedious;
try {
  tedious = require('tedious');
} catch (e) {
  console.log('SKIP: tedious is not installed in ' + path.join(__dirname, 'node_modules') +
              ' (run "npm ci" in tests/interop; the test command does)');
  process.exit(77);
}

const FIXTURE_PASSWORD = 'Interop-Fixture-5e2b';  // test fixture, never a real secret

function fail(text) {
  console.log('FAIL: ' + text);
  process.exitCode = 1;
}

// Runs one SQL batch (packet type 0x01, as the library sends its statements;
// tedious's execSql would wrap it in an sp_executesql RPC); resolves with
// {rows, error} (error: tedious's error or null). onInfo sees each message
// as it arrives.
function run(conn, sql, onInfo) {
  return new Promise((resolve) => {
    const rows = [];
    if (onInfo) conn.on('infoMessage', onInfo);
    const req = new tedious.Request(sql, (error) => {
      if (onInfo) conn.removeListener('infoMessage', onInfo);
      resolve({rows, error});
    });
    req.on('row', (columns) => rows.push(columns.map((c) => c.value)));
    conn.execSqlBatch(req);
  });
}

// tedious gives several server errors of one request as an AggregateError
// with an empty message: their texts, joined.
function errorText(e) {
  if (e && Array.isArray(e.errors) && e.errors.length) return e.errors.map((x) => x.message).join(' ');
  return String(e && e.message ? e.message : e);
}

// Runs main under a hang guard of deadlineMs and prints "NAME: ok" or
// "NAME: FAILED" at its end (exit status 1 on any failure).
function runMain(main, name, deadlineMs) {
  const guard = setTimeout(() => {
    console.log('FAIL: no end after ' + deadlineMs + ' ms');
    process.exit(1);
  }, deadlineMs);
  main().then(() => {
    clearTimeout(guard);
    console.log(name + ': ' + (process.exitCode ? 'FAILED' : 'ok'));
  }, (e) => {
    clearTimeout(guard);
    console.log('FAIL: ' + errorText(e));
    console.log(name + ': FAILED');
    process.exitCode = 1;
  });
}

module.exports = {tedious, FIXTURE_PASSWORD, fail, run, errorText, runMain};
