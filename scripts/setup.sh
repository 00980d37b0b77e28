#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian 12 packages.
# Idempotent and non-interactive; needs root (or sudo).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git ccache
    libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
    libssl-dev openssl zlib1g-dev libicu-dev
    # Fast streaming inflate for the gzip legs.
    libisal-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    clang libclang-rt-dev clang-format
    curl python3
    # Browser and script engine of the desktop-mode tests: headless Chromium loads pages
    # through the announced PAC URL, and node runs the PAC script itself.
    chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "setup: all dependencies are installed"
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
