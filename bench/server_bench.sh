#!/usr/bin/env bash
# Runs bench_server beside a throw-away PostgreSQL cluster: made in a temporary folder, listening on
# 127.0.0.1 only at a free port, stopped and deleted at the end whatever happens. The packages are
# installed only when they are missing.
#
#   bench/server_bench.sh [build folder (default build)] [bench_server options...]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
shift || true
[[ $build = /* ]] || build=$here/$build
program=$build/bench/bench_server

pgbin=/usr/lib/postgresql/15/bin
if [[ ! -x $pgbin/initdb || ! -f /usr/include/postgresql/libpq-fe.h ]]; then
  apt-get install -y postgresql libpq-dev
fi
if [[ ! -x $program ]]; then
  echo "no $program: configure $build again (it is built only when libpq is found) and build bench_server" >&2
  exit 1
fi

# initdb and the server refuse to run as root.
as_owner=()
if [[ $(id -u) -eq 0 ]]; then as_owner=(runuser -u postgres --); fi

work=$(mktemp -d /tmp/vaskor_pgbench.XXXXXX)
chmod 755 "$work"
[[ ${#as_owner[@]} -eq 0 ]] || chown postgres: "$work"
cleanup() {
  "${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${as_owner[@]}" "$pgbin/initdb" -D "$work/data" -U bench --auth=trust -E UTF8 >/dev/null
"${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/log" -w start \
  -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$work -c max_connections=250" \
  >/dev/null

echo "load before: $(uptime)"
"$program" --pg "host=127.0.0.1 port=$port user=bench dbname=postgres" "$@"
echo "load after: $(uptime)"
