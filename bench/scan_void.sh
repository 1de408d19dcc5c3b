#!/usr/bin/env bash
# One network scan of a /20 (4,096 addresses) where nothing answers: the scan
# runs inside a network namespace whose only link leads, through a veth pair,
# to a second namespace that holds the gateway's address and forwards
# nothing. Every SYN leaves and is dropped in silence (no ARP failure, no
# refusal), so each port check waits out its 0.7 s deadline, as on a LAN of
# silent addresses. Printed: the scan's wall time (goal: about 15 s, 22
# groups of 192 hosts) and the process's open-descriptor high-water mark.
#
# Needs root and `ip netns` (prints a skip line otherwise). From the
# repository root:
#   bash bench/scan_void.sh                 # builds build/rel if needed
#   SCAN_BUILD=build/x bash bench/scan_void.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SCAN_BUILD:-$root/build/rel}"

if [[ "$(id -u)" != 0 ]] || ! command -v ip >/dev/null; then
  echo "skipped: needs root and ip netns"
  exit 0
fi
source "$root/bench/release_build.sh"
release_build "$build" scan_harness
harness="${release_path[scan_harness]}"

id="$$"
scan_ns="tvmscan-$id"
void_ns="tvmvoid-$id"
cleanup() {
  ip netns del "$scan_ns" 2>/dev/null || true
  ip netns del "$void_ns" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$scan_ns"
ip netns add "$void_ns"
ip link add "tvs${id}a" type veth peer name "tvs${id}b"
ip link set "tvs${id}a" netns "$scan_ns"
ip link set "tvs${id}b" netns "$void_ns"
ip -n "$scan_ns" link set lo up
ip -n "$scan_ns" addr add 10.78.0.1/30 dev "tvs${id}a"
ip -n "$scan_ns" link set "tvs${id}a" up
ip -n "$void_ns" addr add 10.78.0.2/30 dev "tvs${id}b"
ip -n "$void_ns" link set "tvs${id}b" up
# The gateway answers ARP for itself and forwards nothing (a new namespace
# starts with forwarding off), so the scanned block is a silent void.
ip netns exec "$void_ns" sysctl -qw net.ipv4.ip_forward=0
ip -n "$scan_ns" route add 10.77.0.0/20 via 10.78.0.2

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
ip netns exec "$scan_ns" "$harness" 10.77.0.0 4096
