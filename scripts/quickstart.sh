#!/usr/bin/env bash
# Quick start against the bundled loopback servers (build/ must exist; the
# first command, scripts/setup.sh, builds it and then runs this):
#   1. starts the loopback access server and the API gateway (HTTPS, with a
#      test CA made on the spot) on free 127.0.0.1 ports;
#   2. a transport client logs in through them, sends one request and prints
#      its response and the network events;
#   3. the statistics library logs one main type in and sends a handful of
#      records over the transport connection and a handful by HTTPS;
#   4. stops both servers (by pid, also when a step fails) and prints what
#      they received: the count per path and one decoded record of each.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QV_BUILD_DIR:-build}"
records="${QV_QUICKSTART_RECORDS:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qv-quickstart.XXXXXX")"
server_pid=""
gateway_pid=""

stop_servers() {
  for pid in "$gateway_pid" "$server_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  gateway_pid=""
  server_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits (up to 10 s) for a line matching $2 in file $1 and prints the match.
wait_for_line() {
  local file="$1" pattern="$2" i
  for i in $(seq 1 100); do
    if grep -oE "$pattern" "$file" 2>/dev/null | head -1 | grep .; then return 0; fi
    sleep 0.1
  done
  echo "quickstart: no '$pattern' from $file:" >&2
  cat "$file" >&2 || true
  return 1
}

for tool in tests/support/qv-access-server tests/support/qv-api-gateway \
            examples/qv-transport-example qv-sdk-sky-watch/qv-sky-watch-example; do
  [ -x "$build/$tool" ] || { echo "quickstart: $build/$tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

"$build/tests/support/qv-access-server" --port 0 --report >"$work/server.out" 2>&1 &
server_pid=$!
server_port="$(wait_for_line "$work/server.out" '127\.0\.0\.1:[0-9]+' | cut -d: -f2)"

"$build/tests/support/qv-api-gateway" --tls --port 0 --tcp-port "$server_port" --report \
  --ca-file "$work/ca.pem" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
gateway_url="$(wait_for_line "$work/gateway.out" 'https://127\.0\.0\.1:[0-9]+')"
# The clients verify the gateway's certificate against the test CA only.
export SSL_CERT_FILE="$work/ca.pem"
export SSL_CERT_DIR="$work/no-certs"
mkdir -p "$SSL_CERT_DIR"
echo "== loopback access server on 127.0.0.1:$server_port, API gateway at $gateway_url"

echo "== transport client: login, one request, network events"
"$build/examples/qv-transport-example" "$gateway_url"

echo "== statistics library: main type 7, $records records over the transport and $records by HTTPS"
"$build/qv-sdk-sky-watch/qv-sky-watch-example" "$gateway_url" "$records" 7 | grep -v '^SendData' || true

stop_servers
echo "== what the access server received (transport path; type 20 is the transport client's request)"
sed -n '/^received/,$p' "$work/server.out"
echo "== what the API gateway received (HTTPS path)"
sed -n '/^received/,$p' "$work/gateway.out"

transport_count="$(grep -oE '^received [0-9]+ message\(s\) of type 7;' "$work/server.out" | grep -oE '[0-9]+' | head -1 || true)"
https_count="$(grep -oE '^received [0-9]+ upload\(s\), [0-9]+ readable' "$work/gateway.out" | grep -oE '[0-9]+ readable' | grep -oE '[0-9]+' || true)"
echo "== records arrived: transport ${transport_count:-0} of $records, https ${https_count:-0} of $records"
[ "${transport_count:-0}" -ge "$records" ] && [ "${https_count:-0}" -ge "$records" ]
