#!/usr/bin/env bash
# Runs a command (an interactive shell when none is given) in a private network and mount
# namespace where vantu-client's support operations reach the local test web service under the
# names they use in production:
#   - the network has loopback only, so nothing leaves the machine and port 443 is free;
#   - a private /etc/hosts maps the service's host (from the build's VANTU_SERVICE_BASE_URL),
#     the two public-address echo services, the probed sites and vpn.test to 127.0.0.1, and a
#     private /etc/resolv.conf sends every other lookup to the service, which knows no name;
#   - a certificate authority made now with openssl is the only one trusted (SSL_CERT_FILE);
#   - vantu-webservice serves the release manifest (1.0.10), the diagnostics upload, key names
#     (the demo link in $DEMO_KEY is called "Work laptop") and the echo services (203.0.113.9),
#     and its listener on port 80 stands in for the demo link's tunnel server (vpn.test:80),
#     which the diagnostics only connect to.
# Needs root for unshare; nothing outside the namespace changes. BUILD selects the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"

if [ "${VANTU_SANDBOX_DIR:-}" = "" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "support-sandbox: needs root for a private network and hosts file" >&2
        exit 1
    fi
    work="$(mktemp -d /tmp/vantu-support-sandbox.XXXXXX)"
    status=0
    VANTU_SANDBOX_DIR="$work" unshare --mount --net --propagation private "$0" "$@" || status=$?
    rm -rf "$work"
    exit "$status"
fi

work="$VANTU_SANDBOX_DIR"
base_url="$(sed -n 's/^VANTU_SERVICE_BASE_URL:STRING=//p' "$build/CMakeCache.txt")"
authority="${base_url#https://}"
service_host="${authority%%:*}"
service_port=443
if [ "$authority" != "$service_host" ]; then
    service_port="${authority##*:}"
fi
names=("$service_host" api.ipify.org ifconfig.me facebook.com youtube.com google.com vpn.test)

ip link set lo up

# Certificates: one authority, one server certificate for every name.
cd "$work"  # left again before the command runs
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=vantu sandbox authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
alt="IP:127.0.0.1"
for n in "${names[@]}"; do alt="$alt,DNS:$n"; done
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$alt" > service.ext
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout service.key \
    -out service.csr -subj "/CN=vantu sandbox service" 2>/dev/null
openssl x509 -req -in service.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -out service.pem -extfile service.ext 2>/dev/null

# Names.
{
    echo "127.0.0.1 localhost"
    for n in "${names[@]}"; do echo "127.0.0.1 $n"; done
} > hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > resolv.conf
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf

# What the service answers.
export DEMO_KEY="vantu://vpn.test/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
printf '{"schema":1,"artifacts":{"macos":{"version":"1.0.10","path":"/download/tobiri-macos-1.0.10.dmg","sha256":"%s","minimumOS":"13.0"}}}\n' \
    "$(printf 'tobiri-macos-1.0.10' | sha256sum | cut -d' ' -f1)" > releases.json
printf '{"%s":"Work laptop"}\n' "$DEMO_KEY" > names.json
mkdir -p reports
listen=(-listen "127.0.0.1:$service_port" -listen 127.0.0.1:80)
if [ "$service_port" != 443 ]; then listen+=(-listen 127.0.0.1:443); fi
"$build/tools/webservice/vantu-webservice" "${listen[@]}" -cert service.pem -key service.key \
    -dns 127.0.0.1:53 -manifest releases.json -names names.json -public-ip 203.0.113.9 \
    -reports-dir "$work/reports" > service.out &
service_pid=$!
trap 'kill $service_pid 2>/dev/null; wait 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [ -s service.out ] && break
    sleep 0.1
done

export SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR="$work/no-other-roots"
export XDG_CONFIG_HOME="$work/config"
export PATH="$build/cmd/vantu-client:$build/tools/webservice:$PATH"
cd "$root"
if [ $# -eq 0 ]; then
    echo "support sandbox: $base_url is served locally; reports land in $work/reports"
    bash -i || true
else
    "$@"
fi
