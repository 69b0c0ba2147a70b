#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Idempotent:
# only what is missing is installed, and the package lists are refreshed only
# when something must be installed. Node.js 20 and npm come with the machine
# and are never installed from Debian (its npm conflicts with them).
set -euo pipefail

packages=(
  cmake g++ clang libclang-rt-14-dev make pkg-config
  libgtest-dev libbenchmark-dev
  libjsmn-dev libssl-dev openssl nlohmann-json3-dev
  libsqlite3-dev
  freetds-dev
  freetds-bin tshark wireshark-common
  valgrind python3 bsdutils procps iproute2
  man-db groff-base
  # The independent TDS clients of the interop tests: go-mssqldb (built
  # from Debian's source), pytds (with pyOpenSSL for its TLS, under
  # Debian's /usr/bin/python3), jTDS (run as a Java source file, which
  # needs the JDK's compiler module).
  golang-go golang-github-denisenkom-go-mssqldb-dev
  python3-tds python3-openssl
  # The Prometheus text-format parser that reads the metrics of sqlkeep run,
  # and the YAML reader that checks the Kubernetes example.
  python3-prometheus-client python3-yaml
  libjtds-java default-jre-headless default-jdk-headless
  # Windows logins: the throw-away KDC, the Kerberos tools and headers, NTLM.
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev gss-ntlmssp
  # S3 backups: libcurl for the simulator's uploads, and a one-node Ceph
  # with its S3 gateway (tests/s3/ceph.sh) with boto3 to look into it.
  libcurl4-openssl-dev curl
  ceph-mon ceph-osd radosgw ceph-common python3-boto3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  # Several builds on one machine may install at once: wait for the
  # package database's lock instead of failing.
  lock=(-o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
  "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "setup: $tool (Node.js 20) is expected on the machine" >&2; exit 1; }
done
