// tedious's access token login against sqlkeep-sim (the FEDAUTH feature
// and the PRELOGIN nonce as tedious sends them), then asking the server who
// it is; an unknown token refused with 18456. Started by windows_peers.py;
// the token comes in the environment. (tedious's own NTLMv2 response is not
// accepted by gss-ntlmssp: not run here.)
//
// usage: node tedious_windows.js TOKEN_PORT
'use strict';

const {tedious, fail, run, errorText, runMain} = require('./tedious_common');

function connect(port, authentication, encrypt) {
  const conn = new tedious.Connection({
    server: 'localhost',
    authentication,
    options: {port, encrypt, trustServerCertificate: true, tdsVersion: '7_4', connectTimeout: 30000,
              requestTimeout: 60000},
  });
  return new Promise((resolve, reject) => {
    conn.connect((err) => (err ? reject(err) : resolve(conn)));
  });
}

async function who(conn) {
  const name = await run(conn, 'SELECT SUSER_SNAME()');
  const scheme = await run(conn, 'SELECT auth_scheme FROM sys.dm_exec_connections WHERE session_id = @@SPID');
  if (name.error || scheme.error) throw new Error(errorText(name.error || scheme.error));
  return [name.rows[0][0], scheme.rows[0][0]];
}

async function main() {
  const [tokenPort] = process.argv.slice(2).map(Number);
  const cases = [
    ['access token', tokenPort, true,
     {type: 'azure-active-directory-access-token', options: {token: process.env.SQLKEEP_TEST_TOKEN}},
     ['backup@contoso.test', 'ACCESS_TOKEN']],
  ];
  for (const [name, port, encrypt, auth, want] of cases) {
    let conn;
    try {
      conn = await connect(port, auth, encrypt);
      const got = await who(conn);
      if (got[0] !== want[0] || got[1] !== want[1]) fail(name + ': logged in as ' + got + ', not ' + want);
      else console.log(name + ': logged in as ' + got[0] + ' (' + got[1] + ')');
    } catch (e) {
      fail(name + ': ' + errorText(e));
    } finally {
      if (conn) conn.close();
    }
  }
  // A token the server does not know: its 18456.
  try {
    const conn = await connect(tokenPort, {type: 'azure-active-directory-access-token',
                                           options: {token: 'eyJ0eXAiOiJKV1QifQ.unknown'}}, true);
    conn.close();
    fail('an unknown token logged in');
  } catch (e) {
    const text = errorText(e);
    if (!text.includes("Login failed for user '<token-identified principal>'.")) fail('unknown token: ' + text);
    else console.log('unknown token refused: ' + text);
  }
}

runMain(main, 'tedious_windows', 120000);
