#!/usr/bin/env node
// tedious's side of the client comparison (bench/compare.py): the same work
// as bench-lib, TDS 7.4 without encryption, tedious from the interop tests'
// node_modules (NODE_PATH). Password from BENCH_PASSWORD.
//   node bench_tedious.js PORT LATENCY_ITERATIONS ROWS REPS
// Every row's values are read (tedious has already converted them). Prints
// latency_us, rows_ms (medians), rows_last and peak_kb (VmHWM at the end).
'use strict';

const {Connection, Request} = require('tedious');

function median(v) {
  if (v.length === 0) return 0;
  v = v.slice().sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

function nowUs() {
  return Number(process.hrtime.bigint()) / 1000;
}

function connect(port, password) {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: '127.0.0.1',
      authentication: {type: 'default', options: {userName: 'sa', password}},
      options: {port, encrypt: false, tdsVersion: '7_4', connectTimeout: 15000, requestTimeout: 0},
    });
    c.connect((err) => (err ? reject(err) : resolve(c)));
  });
}

function run(c, sql, last) {
  return new Promise((resolve, reject) => {
    let rows = 0;
    const req = new Request(sql, (err) => (err ? reject(err) : resolve(rows)));
    req.on('row', (columns) => {
      rows++;
      for (let i = 0; i < columns.length; i++) last[i] = columns[i].value;
    });
    c.execSqlBatch(req);  // a SQL batch, as the other clients send (execSql is an RPC)
  });
}

function close(c) {
  return new Promise((resolve) => {
    c.on('end', resolve);
    c.close();
  });
}

// Peak resident set of this process (VmHWM), in KiB.
function peakRssKb() {
  const m = require('fs').readFileSync('/proc/self/status', 'utf8').match(/^VmHWM:\s*(\d+)/m);
  return m ? Number(m[1]) : -1;
}

async function main() {
  const [port, iterations, nrows, reps] = process.argv.slice(2).map(Number);
  const password = process.env.BENCH_PASSWORD;
  if (!password || process.argv.length !== 6) {
    console.error('usage: node bench_tedious.js PORT LATENCY_ITERATIONS ROWS REPS (BENCH_PASSWORD)');
    process.exit(2);
  }
  const last = [];
  const lat = [];
  for (let i = 0; i < iterations; i++) {
    const t0 = nowUs();
    const c = await connect(port, password);
    const n = await run(c, 'SELECT 1', last);
    await close(c);
    lat.push(nowUs() - t0);
    if (n !== 1 || last[0] !== 1) throw new Error('SELECT 1 gave ' + n + ' rows');
  }
  if (iterations > 0) console.log('latency_us ' + median(lat).toFixed(1));
  if (nrows > 0 && reps > 0) {
    const c = await connect(port, password);
    const ms = [];
    for (let r = 0; r < reps; r++) {
      const t0 = nowUs();
      const n = await run(c, 'SELECT * FROM bench_rows_' + nrows, last);
      ms.push((nowUs() - t0) / 1000);
      if (n !== nrows) throw new Error(n + ' rows, not ' + nrows);
    }
    await close(c);
    console.log('rows_ms ' + median(ms).toFixed(3));
    console.log('rows_last ' + last.join('|'));
  }
  console.log('peak_kb ' + peakRssKb());
}

main().catch((e) => {
  console.error('bench_tedious: ' + (e && e.message ? e.message : e));
  process.exit(1);
});
