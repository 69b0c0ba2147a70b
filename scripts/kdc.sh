#!/usr/bin/env bash
# A throw-away MIT Kerberos KDC on a free loopback port, for the Windows
# login tests and the demo. Everything lives in one folder: krb5.conf,
# kdc.conf, the database, the keytabs and the ticket cache; nothing in /etc
# is read (KRB5_CONFIG and KRB5_KDC_PROFILE point into the folder).
#
#   scripts/kdc.sh start DIR         creates the realm and starts krb5kdc; prints
#                                     the environment lines (KEY=VALUE) to use it
#   scripts/kdc.sh service DIR PORT  adds MSSQLSvc/localhost:PORT to DIR/service.keytab
#   scripts/kdc.sh stop DIR          stops the KDC by its process id
#
# The realm is SQLKEEP.TEST with the users alice (password in DIR/alice.pw),
# svcbackup (a client keytab, DIR/client.keytab) and the NTLM account file
# DIR/ntlm_users (DOMAIN:USER:PASSWORD lines for gss-ntlmssp). The passwords
# are fixtures of the throw-away realm, made fresh at every start.
set -euo pipefail

REALM=SQLKEEP.TEST
DOMAIN=SQLKEEP

die() { echo "kdc.sh: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

env_of() {
  local dir=$1
  echo "KRB5_CONFIG=$dir/krb5.conf"
  echo "KRB5_KDC_PROFILE=$dir/kdc.conf"
  echo "KRB5CCNAME=FILE:$dir/ccache"
  echo "KRB5_KTNAME=FILE:$dir/service.keytab"
  echo "NTLM_USER_FILE=$dir/ntlm_users"
}

start() {
  local dir=$1
  for tool in krb5kdc kdb5_util kadmin.local kinit; do
    command -v "$tool" >/dev/null || die "$tool not found: install krb5-kdc, krb5-admin-server and krb5-user (scripts/setup.sh)"
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local port
  port=$(free_port)
  cat >"$dir/krb5.conf" <<EOF
[libdefaults]
  default_realm = $REALM
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
  ticket_lifetime = 1h
[realms]
  $REALM = {
    kdc = 127.0.0.1:$port
  }
[domain_realm]
  localhost = $REALM
EOF
  cat >"$dir/kdc.conf" <<EOF
[kdcdefaults]
  kdc_ports = $port
  kdc_tcp_ports = $port
  kdc_listen = 127.0.0.1:$port
  kdc_tcp_listen = 127.0.0.1:$port
[realms]
  $REALM = {
    database_name = $dir/principal
    key_stash_file = $dir/stash
    acl_file = $dir/kadm5.acl
    max_life = 1h
  }
EOF
  : >"$dir/kadm5.acl"
  # Fixture passwords, fresh for every realm.
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$dir/alice.pw"
  chmod 600 "$dir/alice.pw"
  export KRB5_CONFIG=$dir/krb5.conf KRB5_KDC_PROFILE=$dir/kdc.conf
  local master
  master=$(head -c 18 /dev/urandom | base64)
  kdb5_util -r "$REALM" create -s -P "$master" >/dev/null 2>&1 || die "kdb5_util create failed"
  kadmin.local -r "$REALM" -q "addprinc -pw $(cat "$dir/alice.pw") alice" >/dev/null 2>&1 ||
    die "addprinc alice failed"
  kadmin.local -r "$REALM" -q "addprinc -randkey svcbackup" >/dev/null 2>&1
  kadmin.local -r "$REALM" -q "ktadd -k $dir/client.keytab svcbackup" >/dev/null 2>&1 ||
    die "ktadd svcbackup failed"
  printf '%s:alice:%s\n' "$DOMAIN" "$(cat "$dir/alice.pw")" >"$dir/ntlm_users"
  chmod 600 "$dir/ntlm_users"
  krb5kdc -n -P "$dir/kdc.pid" >"$dir/kdc.log" 2>&1 &
  echo $! >"$dir/kdc.pid"
  # Ready once the TCP port accepts (about 0.1 s); bounded at 5 s.
  local i
  for ((i = 0; i < 100; i++)); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null; then
      echo "$port" >"$dir/kdc.port"
      env_of "$dir"
      return 0
    fi
    kill -0 "$(cat "$dir/kdc.pid")" 2>/dev/null || die "krb5kdc exited: $(cat "$dir/kdc.log")"
    sleep 0.05
  done
  die "krb5kdc did not open 127.0.0.1:$port"
}

service() {
  local dir=$1 svc_port=$2
  export KRB5_CONFIG=$dir/krb5.conf KRB5_KDC_PROFILE=$dir/kdc.conf
  kadmin.local -r "$REALM" -q "addprinc -randkey MSSQLSvc/localhost:$svc_port" >/dev/null 2>&1 ||
    die "addprinc MSSQLSvc/localhost:$svc_port failed"
  kadmin.local -r "$REALM" -q "ktadd -k $dir/service.keytab MSSQLSvc/localhost:$svc_port" >/dev/null 2>&1 ||
    die "ktadd MSSQLSvc/localhost:$svc_port failed"
}

stop() {
  local dir=$1
  [ -f "$dir/kdc.pid" ] || return 0
  local pid
  pid=$(cat "$dir/kdc.pid")
  kill "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  rm -f "$dir/kdc.pid"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: kdc.sh start DIR"; start "$2" ;;
  service) [ $# -eq 3 ] || die "usage: kdc.sh service DIR PORT"; service "$2" "$3" ;;
  stop) [ $# -eq 2 ] || die "usage: kdc.sh stop DIR"; stop "$2" ;;
  env) [ $# -eq 2 ] || die "usage: kdc.sh env DIR"; env_of "$(cd "$2" && pwd)" ;;
  *) die "usage: kdc.sh start|service|stop|env DIR [PORT]" ;;
esac
