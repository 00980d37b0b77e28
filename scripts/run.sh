#!/usr/bin/env bash
# The main job: installs the dependencies, builds the programs, starts a local tunnel server
# (vantu-testserver) and vantu-client in plain mode with a fresh key, shows requests going
# through the client's SOCKS5 and HTTP proxies to a local page, and keeps both running until
# Ctrl-C. Run as root on Debian 12. RUN_ONCE=1 stops after the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build vantu-client vantu-testserver vantu-keygen

client=build/cmd/vantu-client/vantu-client
server=build/tools/testserver/vantu-testserver
keygen=build/tools/keygen/vantu-keygen

server_addr=127.0.0.1:18443
socks_addr=127.0.0.1:1080
http_addr=127.0.0.1:1081
web_port=18080

work=$(mktemp -d)
pids=()
stop_all() {
    trap - INT TERM EXIT
    echo
    echo "== stopping"
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    echo "stopped"
}
trap stop_all INT TERM EXIT

# A fresh key, kept in a file readable by its owner only (never on a command line).
umask 077
"$keygen" | head -n 1 > "$work/key"

mkdir "$work/www"
echo "<html><body>Hello through the vantu tunnel.</body></html>" > "$work/www/index.html"
/usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/www" \
    > "$work/web.log" 2>&1 &
pids+=($!)

"$server" -listen "$server_addr" -psk-file "$work/key" > "$work/server.log" 2>&1 &
pids+=($!)

"$client" -psk-file "$work/key" -server "$server_addr" -socks "$socks_addr" -http "$http_addr" \
    2> "$work/client.log" &
client_pid=$!
pids=("$client_pid" "${pids[@]}")

for _ in $(seq 1 200); do
    grep -q '"client_started"' "$work/client.log" 2>/dev/null && break
    if ! kill -0 "$client_pid" 2>/dev/null; then
        echo "vantu-client did not start:"; cat "$work/client.log"; exit 1
    fi
    sleep 0.1
done
grep -q '"client_started"' "$work/client.log" || { echo "vantu-client did not start in time"; exit 1; }

echo
echo "== vantu-client is connected to the tunnel server (its diagnostic log):"
cat "$work/client.log"

page="http://127.0.0.1:$web_port/"
echo
echo "== curl --socks5-hostname $socks_addr $page"
curl -sS --max-time 10 --socks5-hostname "$socks_addr" "$page"
echo "== curl -x http://$http_addr $page"
curl -sS --max-time 10 -x "http://$http_addr" "$page"

cat <<MSG

== Point your own programs at the proxies:
   SOCKS5:     $socks_addr      e.g.  curl --socks5-hostname $socks_addr http://127.0.0.1:$web_port/
   HTTP proxy: $http_addr       e.g.  curl -x http://$http_addr http://127.0.0.1:$web_port/
   (The demo server reaches loopback destinations only.)
   Press Ctrl-C to stop the client and the server.
MSG

if [ "${RUN_ONCE:-0}" = "1" ]; then
    exit 0
fi
wait "$client_pid"
