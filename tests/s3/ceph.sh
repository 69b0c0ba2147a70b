#!/usr/bin/env bash
# A one-node Ceph with an S3 gateway for the tests, everything below one
# temporary folder: a monitor, one OSD on memstore (no disk), radosgw
# speaking https only with a certificate from a test CA made here, and an S3
# user whose keys radosgw-admin generates (they are written to a file, never
# put on a command line). No systemd, no /etc/ceph: every program gets
# --conf and --cluster, every path lives in the folder.
#
#   tests/s3/ceph.sh run -- COMMAND [ARGS...]
#
# starts the cluster on free loopback ports, runs COMMAND with
#   S3_ENDPOINT   https://127.0.0.1:PORT
#   S3_CA_FILE    the test CA's certificate (PEM)
#   S3_KEYS_FILE  a file of two lines: access key, secret key
#   S3_DIR        the cluster's folder
# and stops every daemon by its process id when COMMAND ends, also when a
# step fails or the script is interrupted; the exit status is COMMAND's.
# Each step is bounded by a timeout, and every daemon ends by itself after
# CEPH_MAX_S seconds (default 900) should this script be killed outright.
# CEPH_KEEP=1 keeps the folder. CEPH_MEMSTORE_BYTES sizes the OSD's store
# (default 1 GiB, what the tests need; the memory is taken as objects are
# written, so a benchmark of a 1 GB backup asks for a few GiB).
# CEPH_RGW_DEBUG=N sets radosgw's log level (from 10 its log,
# $S3_DIR/log/client.rgw.log, gives each request's credential scope: the
# region it was signed for; radosgw itself takes any region).
set -euo pipefail

usage() { echo "usage: $0 run -- COMMAND [ARGS...]" >&2; exit 2; }
[ "${1:-}" = run ] || usage
shift
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || usage

for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool openssl python3; do
  command -v "$tool" >/dev/null || { echo "ceph.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

memstore_bytes=${CEPH_MEMSTORE_BYTES:-1073741824}
[[ $memstore_bytes =~ ^[0-9]+$ ]] || { echo "ceph.sh: CEPH_MEMSTORE_BYTES must be a number of bytes" >&2; exit 2; }
rgw_debug=${CEPH_RGW_DEBUG:-}
[[ -z $rgw_debug || $rgw_debug =~ ^[0-9]+$ ]] || { echo "ceph.sh: CEPH_RGW_DEBUG must be a number" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/sqlkeep-ceph.XXXXXX")
max_s=${CEPH_MAX_S:-900}
pids=()
cmd_pid=
stop_all() {
  local pid
  if [ -n "$cmd_pid" ]; then kill -TERM "$cmd_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Bounded wait, then KILL whatever is left.
  local deadline=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  if [ "${CEPH_KEEP:-0}" = 1 ]; then echo "ceph.sh: kept $dir" >&2; else rm -rf "$dir"; fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

fail() {
  echo "ceph.sh: $*" >&2
  for f in "$dir"/log/*.log; do
    [ -f "$f" ] || continue
    echo "---- tail of $f" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}

# Free loopback ports: bound to 0 and released (a race with another
# program is unlikely, and a start that loses it fails loudly).
read -r mon_port rgw_port < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])
for s in ss: s.close()')

started=$(date +%s.%N)
cluster=sqlkeep
conf=$dir/$cluster.conf
mkdir -p "$dir"/{log,run,mon,osd.0,rgw,tls}
fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
osd_uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')

cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public network = 127.0.0.0/8
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
log to stderr = false
err to stderr = true
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon max pg per osd = 1000
mon data avail warn = 1
mon data avail crit = 0
ms bind ipv6 = false
[mon]
mon data = $dir/mon/\$name
[osd]
osd data = $dir/\$name
osd objectstore = memstore
memstore device bytes = $memstore_bytes
osd max object name len = 460
osd max object namespace len = 64
[client.rgw]
rgw frontends = beast ssl_endpoint=127.0.0.1:$rgw_port ssl_certificate=$dir/tls/rgw.crt ssl_private_key=$dir/tls/rgw.key
rgw data = $dir/rgw
rgw enable usage log = false
rgw thread pool size = 32
${rgw_debug:+debug rgw = $rgw_debug}
EOF

c=(--cluster "$cluster" --conf "$conf")
# A daemon in the foreground of its own, its life capped (timeout passes
# TERM on to it, and KILLs it 10 s after the cap).
daemon() { exec timeout --kill-after=10 "$max_s" "$@"; }
step() {  # step SECONDS COMMAND...: a bounded step whose output goes to the log
  local t=$1; shift
  timeout "$t" "$@" >>"$dir/log/steps.log" 2>&1 || fail "step failed: $1"
}

# The test CA and the gateway's certificate for 127.0.0.1 and localhost.
step 20 openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=sqlkeep test CA" \
  -keyout "$dir/tls/ca.key" -out "$dir/tls/ca.crt" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
step 20 openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$dir/tls/rgw.key" -out "$dir/tls/rgw.csr"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/tls/ext.cnf"
step 20 openssl x509 -req -in "$dir/tls/rgw.csr" -CA "$dir/tls/ca.crt" -CAkey "$dir/tls/ca.key" \
  -CAcreateserial -days 2 -extfile "$dir/tls/ext.cnf" -out "$dir/tls/rgw.crt"

# Monitor.
# One keyring for every entity; the monitor's mkfs imports it whole.
umask 077
step 20 ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *'
step 20 ceph-authtool "$dir/keyring" --gen-key -n client.admin \
  --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
step 20 ceph-authtool "$dir/keyring" --gen-key -n osd.0 \
  --cap mon 'allow profile osd' --cap osd 'allow *' --cap mgr 'allow profile osd'
step 20 ceph-authtool "$dir/keyring" --gen-key -n client.rgw --cap mon 'allow rw' --cap osd 'allow rwx'
umask 022
step 20 monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap"
step 30 ceph-mon "${c[@]}" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring"
daemon ceph-mon "${c[@]}" -f -i a >>"$dir/log/mon.out" 2>&1 &
pids+=($!)

# Object store daemon (after the monitor answers).
step 30 ceph "${c[@]}" --connect-timeout 25 osd new "$osd_uuid" 0
step 60 ceph-osd "${c[@]}" -i 0 --mkfs --osd-uuid "$osd_uuid"
daemon ceph-osd "${c[@]}" -f -i 0 >>"$dir/log/osd.out" 2>&1 &
pids+=($!)

# Wait (bounded) until the OSD is up.
deadline=$((SECONDS + 45))
until timeout 10 ceph "${c[@]}" --connect-timeout 5 osd stat 2>/dev/null | grep -q '1 up'; do
  ((SECONDS < deadline)) || fail "the OSD did not come up within 45 s"
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || fail "a daemon exited"; done
  sleep 0.2
done

# The S3 user: radosgw-admin generates the keys; they go to a file (0600).
umask 077
timeout 60 radosgw-admin "${c[@]}" -n client.rgw user create --uid sqlkeep-test \
  --display-name "sqlkeep test" >"$dir/user.json" 2>>"$dir/log/steps.log" || fail "the S3 user was not created"
python3 - "$dir/user.json" "$dir/s3-keys" <<'EOF'
import json, sys
k = json.load(open(sys.argv[1]))["keys"][0]
open(sys.argv[2], "w").write(k["access_key"] + "\n" + k["secret_key"] + "\n")
EOF
rm -f "$dir/user.json"
umask 022

daemon radosgw "${c[@]}" -n client.rgw -f >>"$dir/log/rgw.out" 2>&1 &
rgw_pid=$!
pids+=("$rgw_pid")

# Wait (bounded) until the gateway answers over TLS with the test CA.
deadline=$((SECONDS + 45))
until curl -s -o /dev/null --max-time 2 --cacert "$dir/tls/ca.crt" "https://127.0.0.1:$rgw_port/"; do
  ((SECONDS < deadline)) || fail "radosgw did not answer within 45 s"
  kill -0 "$rgw_pid" 2>/dev/null || fail "radosgw exited"
  sleep 0.2
done

ready=$(date +%s.%N)
resident_mb() {  # the daemons' resident memory; each is the child of its timeout
  local pid p kb total=0
  for pid in "${pids[@]}"; do
    for p in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
      kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
      total=$((total + ${kb:-0}))
    done
  done
  echo $((total / 1024))
}
printf 'ceph.sh: ready in %.1f s, daemons resident %d MB, S3 at https://127.0.0.1:%d\n' \
  "$(python3 -c "print($ready - $started)")" "$(resident_mb)" "$rgw_port" >&2

export S3_ENDPOINT="https://127.0.0.1:$rgw_port" S3_CA_FILE="$dir/tls/ca.crt" S3_KEYS_FILE="$dir/s3-keys" S3_DIR="$dir"
# In the background, so a TERM to this script is acted on at once (bash
# runs its traps only between commands).
status=0
"$@" &
cmd_pid=$!
wait "$cmd_pid" || status=$?
cmd_pid=
echo "ceph.sh: daemons resident $(resident_mb) MB at the end" >&2
exit "$status"
