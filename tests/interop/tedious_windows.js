// tedious's own Windows and token logins against sqlkeep-sim: NTLM (its own
// NTLM code, not GSSAPI) and an Entra ID access token (the FEDAUTH feature
// as tedious sends it), each then asking the server who it is; an unknown
// token refused with 18456. Started by windows_peers.py, which stands up the
// KDC and the simulators; the password and the token come in the
// environment.
//
// usage: node tedious_windows.js NTLM_PORT TOKEN_PORT FEDAUTH_REQUIRED_PORT
// (the last a server that answers FEDAUTHREQUIRED 1, which tedious echoes)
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
  const [ntlmPort, tokenPort, fedauthPort] = process.argv.slice(2).map(Number);
  const cases = [
    ['ntlm', ntlmPort, false,
     {type: 'ntlm', options: {userName: 'alice', password: process.env.SQLKEEP_TEST_PASSWORD, domain: 'SQLKEEP'}},
     ['SQLKEEP\\alice', 'NTLM']],
    ['access token', tokenPort, true,
     {type: 'azure-active-directory-access-token', options: {token: process.env.SQLKEEP_TEST_TOKEN}},
     ['backup@contoso.test', 'ACCESS_TOKEN']],
    ['access token, FEDAUTHREQUIRED 1', fedauthPort, true,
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
