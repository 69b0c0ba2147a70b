// tedious as one of peers.py's clients: reads the steps from the JSON file
// named by PEER_STEPS, logs in (the password from PEER_PASSWORD; encrypt
// false, true or strict as the mode says), runs each step as a SQL batch and
// prints one JSON line per step: rows as text, messages and errors with
// number, class and text, and for a cancel step whether tedious ended the
// request as cancelled (ECANCEL) and how long that took.
'use strict';

const fs = require('fs');
const {tedious} = require('./tedious_common');

const script = JSON.parse(fs.readFileSync(process.env.PEER_STEPS, 'utf8'));

function connect() {
  const encrypt = script.mode === 'strict' ? 'strict' : script.mode === 'true';
  return new Promise((resolve, reject) => {
    const conn = new tedious.Connection({
      server: '127.0.0.1',
      authentication: {type: 'default', options: {userName: 'sa', password: process.env.PEER_PASSWORD}},
      // Strict mode checks the certificate whatever trustServerCertificate says.
      options: {port: script.port, encrypt, trustServerCertificate: true, connectTimeout: 20000,
                cryptoCredentialsDetails: {ca: fs.readFileSync(script.cafile, 'utf8')}, serverName: 'localhost',
                requestTimeout: 30000, cancelTimeout: 5000},
    });
    conn.on('connect', (err) => (err ? reject(err) : resolve(conn)));
    conn.connect();
  });
}

function step(conn, s) {
  return new Promise((resolve) => {
    const out = {name: s.name, rows: [], messages: [], errors: []};
    const onInfo = (m) => out.messages.push([m.number, m.class, m.message]);
    const onError = (m) => out.errors.push([m.number, m.class, m.message]);
    conn.on('infoMessage', onInfo);
    conn.on('errorMessage', onError);
    const t0 = Date.now();
    let timer = null;
    const req = new tedious.Request(s.sql, (error) => {
      conn.removeListener('infoMessage', onInfo);
      conn.removeListener('errorMessage', onError);
      if (timer) clearTimeout(timer);
      if (s.cancel) {
        out.cancelled = !!(error && error.code === 'ECANCEL');
        out.elapsed_ms = Date.now() - t0 - script.cancel_after_ms;
      }
      resolve(out);
    });
    req.on('row', (columns) => out.rows.push(columns.map((c) => (c.value === null ? null : String(c.value)))));
    conn.execSqlBatch(req);
    if (s.cancel) timer = setTimeout(() => conn.cancel(), script.cancel_after_ms);
  });
}

async function main() {
  const conn = await connect();
  try {
    for (const s of script.steps) console.log(JSON.stringify(await step(conn, s)));
  } finally {
    conn.close();
  }
}

main().catch((e) => {
  console.error('tedious: ' + (e && e.message ? e.message : e));
  process.exit(1);
});
