#!/usr/bin/env bash
# The headless agent beside Debian's prometheus-node-exporter, each asked
# once per second for what it measures (the agent's GET /agent/status, the
# exporter's GET /metrics) for two minutes on the same machine: the CPU time
# each process spent and its resident memory.
#
# How to run (from the repository root; the exporter comes with
# scripts/install-deps.sh, whose install leaves its service off):
#   bash bench/agent_vs_node_exporter.sh               # 120 s, builds build/rel if needed
#   bash bench/agent_vs_node_exporter.sh --seconds 30
#   AGENT_BENCH_BUILD=build/x bash bench/agent_vs_node_exporter.sh
#
# Both run on 127.0.0.1 on ports the system picks free: the agent with
# --agent-port 0 (it prints the port it got), the exporter on a port found
# free just before its start. The agent gets a token (TVM_AGENT_TOKEN) and
# its own data folder; the agent's watched folders are its defaults (the
# user's videos folder and home). The requests are made by curl, whose CPU
# is not counted. CPU comes from /proc/<pid>/stat (user + system, counted
# from the first request on, so the start-ups are left out), memory from
# /proc/<pid>/status (VmRSS at the end, VmHWM the peak).
# Goals: the agent's CPU at most a third of the exporter's; the agent under
# 20 MB resident.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AGENT_BENCH_BUILD:-$root/build/rel}"
seconds=120
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "uso: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done

exporter_bin="$(command -v prometheus-node-exporter || true)"
if [[ -z "$exporter_bin" ]]; then
  echo "prometheus-node-exporter ausente: rode scripts/install-deps.sh" >&2
  exit 1
fi
source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
monitor="${release_path[TarvoVondraMonitor]}"

work="$(mktemp -d /tmp/tvm-agent-bench-XXXXXX)"
agent_pid=""
exporter_pid=""
cleanup() {
  [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [[ -n "$exporter_pid" ]] && kill "$exporter_pid" 2>/dev/null && wait "$exporter_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
TVM_AGENT_TOKEN="$token" "$monitor" --agent --headless --agent-port 0 --bind 127.0.0.1 \
  --data-dir "$work/agente" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
agent_port=""
for _ in $(seq 1 100); do
  agent_port="$(sed -n 's/^Agente na porta \([0-9]*\)\..*/\1/p' "$work/agent.out")"
  [[ -n "$agent_port" ]] && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.err" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$agent_port" ]] || { echo "o agente não informou a porta" >&2; exit 1; }

exporter_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$exporter_bin" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$exporter_port/metrics" && break
  kill -0 "$exporter_pid" 2>/dev/null || { cat "$work/exporter.log" >&2; exit 1; }
  sleep 0.1
done

ticks_per_s="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

agent_url="http://127.0.0.1:$agent_port/agent/status"
exporter_url="http://127.0.0.1:$exporter_port/metrics"
# One request each first, so the counts below start with both answering.
curl -sf -o /dev/null -H "x-agent-token: $token" "$agent_url"
curl -sf -o /dev/null "$exporter_url"
agent_start="$(cpu_ticks "$agent_pid")"
exporter_start="$(cpu_ticks "$exporter_pid")"
failures=0
next="$(date +%s.%N)"
for ((i = 0; i < seconds; i++)); do
  curl -sf -o /dev/null -H "x-agent-token: $token" "$agent_url" || failures=$((failures + 1))
  curl -sf -o /dev/null "$exporter_url" || failures=$((failures + 1))
  # Paced by the clock: a slow request shortens the next pause.
  next="$(awk -v n="$next" 'BEGIN { printf "%.6f", n + 1 }')"
  pause="$(awk -v n="$next" -v t="$(date +%s.%N)" 'BEGIN { d = n - t; if (d < 0) d = 0; printf "%.6f", d }')"
  sleep "$pause"
done
agent_cpu=$(($(cpu_ticks "$agent_pid") - agent_start))
exporter_cpu=$(($(cpu_ticks "$exporter_pid") - exporter_start))

python3 - "$seconds" "$ticks_per_s" "$agent_cpu" "$exporter_cpu" \
  "$(status_kb "$agent_pid" VmRSS)" "$(status_kb "$agent_pid" VmHWM)" \
  "$(status_kb "$exporter_pid" VmRSS)" "$(status_kb "$exporter_pid" VmHWM)" "$failures" <<'PY'
import os, sys
seconds, hz, a_cpu, e_cpu, a_rss, a_hwm, e_rss, e_hwm, failures = (int(v) for v in sys.argv[1:])
a_s, e_s = a_cpu / hz, e_cpu / hz
print(f"{seconds} s, one request per second each; load average {os.getloadavg()[0]:.2f}")
print(f"{'':<26}{'CPU s':>8}{'CPU %':>8}{'RSS MB':>9}{'peak MB':>9}")
for name, cpu, rss, hwm in (("agent /agent/status", a_s, a_rss, a_hwm), ("node-exporter /metrics", e_s, e_rss, e_hwm)):
    print(f"{name:<26}{cpu:>8.2f}{100 * cpu / seconds:>8.2f}{rss / 1024:>9.1f}{hwm / 1024:>9.1f}")
ratio = a_s / e_s if e_s else float("inf")
print(f"agent CPU / exporter CPU: {ratio:.2f} (goal <= 0.33): {'ok' if ratio <= 1 / 3 else 'MISSED'}")
print(f"agent resident: {a_rss / 1024:.1f} MB (goal < 20 MB): {'ok' if a_rss < 20 * 1024 else 'MISSED'}")
if failures:
    print(f"failed requests: {failures}")
PY
