#!/usr/bin/env bash
# Installs every Debian and npm package that the build and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  nlohmann-json3-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev
  clang libclang-rt-14-dev clang-format clang-tidy python3
  ca-certificates nodejs
  # The browser tests drive Debian's Chromium through playwright-core.
  chromium
  # References of the web server's benchmarks.
  wrk nginx
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages used by the browser and protocol tests live in tests/node.
# With a lock file the exact locked versions are installed (npm ci); the
# install runs again only when package.json or the lock file changed.
node_dir="$here/tests/node"
if [ -f "$node_dir/package.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    # Debian's nodejs comes without npm; NodeSource's carries its own.
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    echo "install-deps: installing npm"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
  fi
  stamp="$node_dir/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$node_dir/package.json" -nt "$stamp" ] ||
     { [ -f "$node_dir/package-lock.json" ] && [ "$node_dir/package-lock.json" -nt "$stamp" ]; }; then
    if [ -f "$node_dir/package-lock.json" ]; then
      (cd "$node_dir" && npm ci --no-audit --no-fund --silent)
    else
      (cd "$node_dir" && npm install --no-audit --no-fund --silent)
    fi
    touch "$stamp"
  fi
fi
