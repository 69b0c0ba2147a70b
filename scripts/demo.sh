#!/usr/bin/env bash
# The main job, end to end. Without arguments: installs what is missing,
# builds the library, the sqlkeep command line and the sqlkeep-sim simulated
# SQL Server, starts the simulator on a free loopback port, lists its
# databases and backs up two of them with live progress and verification,
# prints the results and stops the simulator.
#
#   scripts/demo.sh                          against the bundled simulator
#   scripts/demo.sh --windows                the same as a Windows domain account:
#                                            a throw-away KDC (scripts/kdc.sh), a
#                                            Windows-only simulator, sqlkeep -E
#   scripts/demo.sh HOST PORT USER [DB...]   against a real SQL Server
#
# With a real server the password comes from SQLKEEP_PASSWORD or is asked for
# once; the databases default to the first two of the listing. SQLKEEP_OUT
# names a folder on the server for the backup files; without it each database
# goes to DB.bak in the server's default backup folder, one after the other.
# Exit status: that of the backup (0 when every backup was done and verified).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-demo

usage() {
  echo "usage: scripts/demo.sh                          (the bundled simulated server)" >&2
  echo "       scripts/demo.sh --windows                (the same as a Kerberos login)" >&2
  echo "       scripts/demo.sh HOST PORT USER [DB...]   (a real SQL Server)" >&2
  exit 2
}

real=0
windows=0
if [[ ${1:-} == --windows ]]; then
  windows=1
  shift
  (($# == 0)) || usage
fi
if (($# > 0)); then
  (($# >= 3)) || usage
  real=1
  host=$1 port=$2 user=$3
  shift 3
  databases=("$@")
fi

echo "== setup: packages"
scripts/setup.sh

echo "== build: quorvex-sqlkeep.so, sqlkeep, sqlkeep-sim (in build-demo/)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQLKEEP_TESTS=OFF \
  -DSQLKEEP_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target sqlkeep sqlkeep_cli sqlkeep-sim >/dev/null
lib=$build/quorvex-sqlkeep.so
sqlkeep=$build/tools/sqlkeep/sqlkeep
sim=$build/tools/sqlkeep-sim/sqlkeep-sim

run_sqlkeep() {  # run_sqlkeep COMMAND [ARGS...]: echo the command (no password on it), run it
  printf '$ sqlkeep'
  printf ' %q' "$@"
  echo
  "$sqlkeep" --lib "$lib" "$@"
}

if ((real)); then
  if [[ -z ${SQLKEEP_PASSWORD+set} && -t 0 ]]; then
    read -r -s -p "Password for $user@$host:$port: " SQLKEEP_PASSWORD
    echo
    export SQLKEEP_PASSWORD
  fi
  echo "== the databases of $host:$port"
  run_sqlkeep list --host "$host" --port "$port" --user "$user"
  if ((${#databases[@]} == 0)); then
    mapfile -t databases < <("$sqlkeep" --lib "$lib" list --host "$host" --port "$port" \
      --user "$user" --json | python3 -c '
import json, sys
for d in json.load(sys.stdin).get("databases", [])[:2]:
    print(d["name"])')
    ((${#databases[@]} > 0)) || { echo "demo: no online user database to back up" >&2; exit 1; }
  fi
  db_args=()
  for db in "${databases[@]}"; do db_args+=(--database "$db"); done
  echo "== backup with progress and verification"
  status=0
  if [[ -n ${SQLKEEP_OUT:-} ]]; then
    run_sqlkeep backup --host "$host" --port "$port" --user "$user" "${db_args[@]}" \
      --out "$SQLKEEP_OUT" || status=$?
  else
    # A bare file name lands in the server's default backup folder.
    for db in "${databases[@]}"; do
      run_sqlkeep backup --host "$host" --port "$port" --user "$user" --database "$db" \
        --out "$db.bak" || status=$?
    done
  fi
  echo "== backup exit status: $status"
  exit "$status"
fi

# ---------------------------------------------------------------- the simulator

work=$(mktemp -d "${TMPDIR:-/tmp}/sqlkeep-demo-XXXXXX")
sim_pid=
stop_sim() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  scripts/kdc.sh stop "$work/kdc" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_sim EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh fixture password for this run, in the environment only: the
# simulator's login 'sa' takes it, sqlkeep sends it.
SQLKEEP_SIM_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
SQLKEEP_PASSWORD=$SQLKEEP_SIM_PASSWORD
export SQLKEEP_SIM_PASSWORD SQLKEEP_PASSWORD

sim_flags=()
if ((windows)); then
  echo "== a throw-away Kerberos realm SQLKEEP.TEST on a free loopback port ($work/kdc)"
  while IFS= read -r kv; do export "${kv?}"; done < <(scripts/kdc.sh start "$work/kdc")
  sim_flags=(--windows-only --keytab "$work/kdc/service.keytab" --ntlm-users "$work/kdc/ntlm_users")
fi

echo "== start sqlkeep-sim on a free loopback port (data folder $work/data)"
"$sim" --port 0 --data "$work/data" --backup-ms 4000 "${sim_flags[@]}" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
port=
for _ in $(seq 1 100); do  # up to 10 s for the first line
  if read -r line <"$work/sim.out" 2>/dev/null && [[ $line =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
    port=${BASH_REMATCH[1]}
    break
  fi
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "demo: sqlkeep-sim did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "$line"

login=(--user sa)
if ((windows)); then
  # The service principal of this port, and a ticket for alice: what kinit
  # gives a domain account on a real host.
  scripts/kdc.sh service "$work/kdc" "$port"
  kinit alice <"$work/kdc/alice.pw" >/dev/null
  login=(-E --host localhost)
  echo "== a Windows login: the process's Kerberos ticket, Windows Authentication mode"
  run_sqlkeep test "${login[@]}" --port "$port"
fi

echo "== the databases of the simulated server"
run_sqlkeep list --port "$port" "${login[@]}"

echo "== back up two databases with live progress and verification"
status=0
# Into the simulated server's default backup folder: a server never makes a missing folder.
run_sqlkeep backup --port "$port" "${login[@]}" --database Sales --database AdventureWorks2022 \
  --out /var/opt/mssql/data || status=$?

echo "== the files the simulated server wrote (below its data folder)"
(cd "$work/data" && find . -type f | sort | while read -r f; do
  echo "${f#./}: $(grep -c '^set ' "$f") backup set(s), $(wc -c <"$f") bytes"
done)
echo "== restore drill: the newest backup of Sales restored as a scratch database, checked, dropped"
drill=0
run_sqlkeep drill --port "$port" --user sa --database Sales || drill=$?
echo "== what the simulator logged"
grep -E 'login (ok|failed)|statement' "$work/sim.log" | cut -c 26- || true
echo "== drill exit status: $drill"
echo "== backup exit status: $status"
exit "$status"
