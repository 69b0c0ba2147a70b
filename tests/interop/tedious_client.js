#!/usr/bin/env node
// The npm client tedious against sqlkeep-sim's client-facing options, the
// proof that the simulator behaves as a real server there:
//   - routing: the first port is a gateway (--route) whose login answer routes
//     to a second port; tedious follows it and runs its batches there;
//   - packet size: the login answer sets 8000 (--packet-size 8000); tedious
//     reads an answer of several 8000-byte packets (an error quoting a long
//     path) whole;
//   - cancel: tedious's cancel of a running BACKUP is acknowledged (the
//     request ends as cancelled) and the same connection runs the next batch,
//     as the library's cancel is;
//   - named instance: when UDP port 1434 is free, a second simulator runs a
//     SQL Server Browser there and tedious finds its instance by name (a
//     clear "skipped" line otherwise).
// usage: node tedious_client.js SQLKEEP_SIM
// Exit 0 when all holds, 1 with "FAIL: ..." lines otherwise, 77 (skipped)
// when tedious is not installed.
'use strict';

const childProcess = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const {tedious, FIXTURE_PASSWORD, fail, run, errorText, runMain} = require('./tedious_common');
const DEADLINE_MS = 120000;  // hang guard for the whole run
const INSTANCE = 'INTEROP';

// Starts sqlkeep-sim on port 0; resolves with {proc, port, log()} once it
// prints its "listening on" line. Its log (standard error) is kept.
function startSim(binary, flags, tmp) {
  return new Promise((resolve, reject) => {
    const env = Object.assign({}, process.env, {SQLKEEP_SIM_PASSWORD: FIXTURE_PASSWORD, TMPDIR: tmp});
    const proc = childProcess.spawn(binary, ['--port', '0', '--data', fs.mkdtempSync(path.join(tmp, 'data-'))].concat(flags),
                                    {env, stdio: ['ignore', 'pipe', 'pipe']});
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error('sqlkeep-sim exited with ' + code + ' before listening: ' + stderr)));
    const lines = readline.createInterface({input: proc.stdout});
    lines.once('line', (line) => {
      const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (!m) {
        proc.kill('SIGKILL');
        reject(new Error('unexpected first line: ' + JSON.stringify(line)));
        return;
      }
      proc.removeAllListeners('exit');
      resolve({proc, port: Number(m[1]), log: () => stderr});
    });
  });
}

function connect(options) {
  const conn = new tedious.Connection({
    server: '127.0.0.1',
    authentication: {type: 'default', options: {userName: 'sa', password: FIXTURE_PASSWORD}},
    options: Object.assign({encrypt: false, trustServerCertificate: true, tdsVersion: '7_4',
                            connectTimeout: 30000, requestTimeout: 60000}, options),
  });
  return new Promise((resolve, reject) => {
    conn.connect((err) => (err ? reject(err) : resolve(conn)));
  });
}

function udp1434Free() {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => resolve(false));
    s.bind(1434, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// Resolves with the first match of re in the simulator's log (it is written
// after the first line), within a bounded wait.
async function waitLog(sim, re) {
  for (let i = 0; i < 250; i++) {
    const m = re.exec(sim.log());
    if (m) return m;
    await new Promise((r) => setTimeout(r, 20));
  }
  return null;
}

async function routedWithLargePackets(sim) {
  const m = await waitLog(sim, /routing: logins go to port (\d+)/);
  if (!m) throw new Error('the simulator did not say where it routes: ' + sim.log());
  const conn = await connect({port: sim.port});
  try {
    if (!(await waitLog(sim, /login routed to 127\.0\.0\.1 port \d+/))) fail('the gateway saw no login');
    const version = await run(conn, "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + " +
                                    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))");
    if (version.error || version.rows.length !== 1) fail('version query over the routed connection: ' + errorText(version.error));
    else console.log('routed to port ' + m[1] + ': ' + version.rows[0][0]);
    // An error text of about 10 KB: two 8000-byte packets and a third.
    const longPath = '/var/opt/mssql/data/' + 'x'.repeat(5000) + '.bak';
    const verify = await run(conn, "RESTORE VERIFYONLY FROM DISK = N'" + longPath + "'");
    if (!verify.error || !errorText(verify.error).includes(longPath)) {
      fail('the long error did not reach tedious whole: ' + errorText(verify.error).slice(0, 200));
    } else {
      console.log('read an answer of ' + (2 * longPath.length) + '+ bytes in 8000-byte packets');
    }
  } finally {
    conn.close();
  }
}

async function cancelIsAcknowledged(sim) {
  const conn = await connect({port: sim.port});
  try {
    let request = null;
    const done = new Promise((resolve) => {
      const onInfo = (info) => {
        if (info.number === 3211 && request) {
          conn.removeListener('infoMessage', onInfo);
          conn.cancel();
        }
      };
      conn.on('infoMessage', onInfo);
      request = new tedious.Request("BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/c.bak' WITH STATS = 5",
                                    (error) => resolve(error));
      conn.execSqlBatch(request);
    });
    const error = await done;
    if (!error || error.code !== 'ECANCEL') fail('the cancelled backup did not end as cancelled: ' + errorText(error));
    else console.log('cancel acknowledged: ' + errorText(error));
    if (!(await waitLog(sim, /attention \(cancel\)/))) fail('the simulator saw no ATTENTION');
    const next = await run(conn, "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + " +
                                 "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))");
    if (next.error || next.rows.length !== 1) fail('the connection did not serve the next batch: ' + errorText(next.error));
  } finally {
    conn.close();
  }
}

async function namedInstance(binary, tmp) {
  if (!(await udp1434Free())) {
    console.log('skipped: UDP port 1434 is in use here; the named-instance login through the Browser was not run');
    return;
  }
  const sim = await startSim(binary, ['--browser-port', '1434', '--instance', INSTANCE], tmp);
  try {
    await waitLog(sim, /SQL Server Browser on UDP port 1434/);
    const conn = await connect({instanceName: INSTANCE.toLowerCase()});
    const r = await run(conn, "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + " +
                              "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))");
    conn.close();
    if (r.error) fail('query on the named instance: ' + errorText(r.error));
    else console.log('instance ' + INSTANCE + ' found through the Browser: ' + r.rows[0][0]);
  } finally {
    sim.proc.kill('SIGTERM');
  }
}

async function main() {
  const binary = process.argv[2];
  if (!binary) throw new Error('usage: tedious_client.js SQLKEEP_SIM');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sqlkeep-tedious-client-'));
  const sims = [];
  try {
    const routed = await startSim(binary, ['--route', '--packet-size', '8000', '--backup-ms', '3000'], tmp);
    sims.push(routed);
    await routedWithLargePackets(routed);
    await cancelIsAcknowledged(routed);
    await namedInstance(binary, tmp);
  } finally {
    for (const s of sims) s.proc.kill('SIGTERM');
    fs.rmSync(tmp, {recursive: true, force: true});
  }
}

runMain(main, 'tedious client interop', DEADLINE_MS);
