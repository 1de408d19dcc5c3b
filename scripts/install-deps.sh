#!/usr/bin/env bash
# Installs every Debian and npm package that the build and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  nlohmann-json3-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev
  clang libclang-rt-14-dev clang-format clang-tidy python3
  ca-certificates nodejs
  # The central's desktop window and tray; its tests start a private X server
  # (Xvfb) and a private session bus (dbus-daemon) for a stand-in tray host.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb dbus-daemon
  # The browser tests drive Debian's Chromium through playwright-core; the
  # dashboard's symbols need fonts that draw them (🔔 ⏳ in colour, ⛭ ⛶).
  chromium fonts-noto-color-emoji fonts-symbola
  # References of the web server's benchmarks.
  wrk nginx
  # Reference of the agent's benchmark (bench/agent_vs_node_exporter.sh).
  prometheus-node-exporter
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

# The node exporter is only a benchmark reference: the driver starts its own
# copy on a free loopback port. When this run installed it, the package's
# service is stopped and kept off, so no exporter listens on the machine's
# network because of this script (one set up on purpose is left alone).
fresh_exporter=0
for p in "${missing[@]}"; do [ "$p" = prometheus-node-exporter ] && fresh_exporter=1; done
if [ "$fresh_exporter" -eq 0 ]; then
  :
elif command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  if systemctl is-enabled --quiet prometheus-node-exporter 2>/dev/null ||
     systemctl is-active --quiet prometheus-node-exporter 2>/dev/null; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" systemctl disable --now prometheus-node-exporter >/dev/null 2>&1 || true
  fi
elif [ -x /etc/init.d/prometheus-node-exporter ] &&
     /etc/init.d/prometheus-node-exporter status >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" /etc/init.d/prometheus-node-exporter stop >/dev/null 2>&1 || true
  "${sudo_cmd[@]}" update-rc.d prometheus-node-exporter disable >/dev/null 2>&1 || true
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
