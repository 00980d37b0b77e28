#!/usr/bin/env bash
# The main job: installs the dependencies, builds the programs and shows what they do today.
# Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build vantu-client vantu-keygen

client=build/cmd/vantu-client/vantu-client
keygen=build/tools/keygen/vantu-keygen

echo
echo "== vantu-client -h"
"$client" -h || true

echo
echo "== a fresh key and its access links for the host 127.0.0.1"
mapfile -t lines < <("$keygen" -host 127.0.0.1)
echo "key:          (64 hexadecimal digits, not shown)"
echo "masked link:  ${lines[1]:0:24}..."

echo
echo "== vantu-client -check-key with the masked access link on standard input"
if printf '%s\n' "${lines[1]}" | "$client" -check-key; then
    echo "exit status 0: the access link is valid"
fi

echo
echo "== vantu-client -check-key with a bare key (not an access link)"
set +e
printf '%s\n' "${lines[0]}" | "$client" -check-key
echo "exit status $?"
set -e
