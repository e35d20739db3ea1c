#!/usr/bin/env bash
# What the dashboard costs: the 2000-file set (2000 × 4 KiB in 40 folders)
# from vsftpd on loopback, mirrored by the same binary in dashboard mode (in a
# private tmux of 120 × 36) and with --notui, alternating, against the same
# server in the same run.
#
# Reports per mode the medians of wall time, CPU time (user + system), peak
# resident memory and context switches per file (voluntary + involuntary, all
# threads) of the nozzlefetch process, and for the dashboard the bytes written
# to the terminal and their rate; then the dashboard/plain ratios. Then the
# dashboard's CPU use while a transfer stalls (the simulated printer goes
# silent after 100 kB) with nothing to draw but the clock, over 10 s.
# Usage: bench/dashboard_bench.sh [BUILD_DIR] (default build/bench;
# configured in Release and built when missing). BENCH_ROUNDS (5) sets the
# number of runs of each mode. BENCH_BASELINE=PATH adds a second binary (an
# earlier build) whose two modes run in every round beside this one's, in
# turn first and last, so before and after meet the same load.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
rounds=${BENCH_ROUNDS:-5}

# shellcheck source=bench/build.sh
. "$root/bench/build.sh"
bench_build_tool "$build"

for need in python3 openssl tmux /usr/bin/time; do
  command -v "$need" >/dev/null 2>&1 || { echo "bench: $need missing (scripts/deps)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nozzlefetch-dashbench.XXXXXX")
chmod 755 "$work"
socket="nf-dashbench-$$"
server_pid=
# shellcheck source=bench/vsftpd.sh
. "$root/bench/vsftpd.sh"
sim_pid=
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket"
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  stop_bench_vsftpd
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "bench: generating the served tree in $work" >&2
python3 - "$work/served" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(40):
    folder = os.path.join(root, "dir%02d" % d)
    os.makedirs(folder)
    for f in range(50):
        with open(os.path.join(folder, "file%02d.bin" % f), "wb") as out:
            out.write(os.urandom(4096))
PY
chmod -R a+rX "$work/served"
start_bench_vsftpd "$work" "$work/served"
find "$work/served" -type f -exec cat {} + >/dev/null

args=(--user "$user" --pw "$password" --ip 127.0.0.1 --port "$port" --insecure-skip-verify)

# "wall cpu rss switches" of one /usr/bin/time -v report.
figures() {
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); w=0; for(i=1;i<=n;i++) w=w*60+p[i]}
              /User time/ {u=$2} /System time/ {s=$2}
              /Maximum resident set size/ {r=$2/1024}
              /context switches/ {c+=$2}
              END {printf "%.2f %.2f %.1f %d\n", w, u+s, r, c}' "$1"
}

plain() {  # round tool label
  local out="$work/plain-$1"
  /usr/bin/time -v -o "$work/time.txt" "$2" "${args[@]}" --notui --out "$out" \
    >"$work/plain.out" 2>&1 || { echo "bench: plain run failed" >&2; cat "$work/plain.out" >&2; exit 1; }
  echo "$3plain $(figures "$work/time.txt") 0"
  rm -rf "$out"
}

# The dashboard in a tmux pane; the pane's output is copied to a file from
# before the program starts, so every byte it writes to the terminal counts.
dashboard() {  # round tool label
  local out="$work/dash-$1" run="$work/run-$1"
  mkdir -p "$run"
  {
    printf 'while [ ! -e %q ]; do sleep 0.01; done\n' "$run/go"
    printf '/usr/bin/time -v -o %q' "$run/time.txt"
    printf ' %q' "$2" "${args[@]}" --out "$out"
    printf ' 2>%q >%q; echo $? >%q\n' "$run/err" "$run/summary" "$run/code"
    printf 'exec sleep 3600\n'
  } >"$run/pane.sh"
  tmux -L "$socket" -f /dev/null new-session -d -x 120 -y 36 -e TERM=xterm-256color \
    -e COLORTERM=truecolor "bash $run/pane.sh"
  tmux -L "$socket" pipe-pane -o "cat >$run/terminal.bytes"
  touch "$run/go"
  for _ in $(seq 1 6000); do
    [ -e "$run/code" ] && break
    sleep 0.05
  done
  tmux -L "$socket" kill-server 2>/dev/null || true
  if [ "$(cat "$run/code" 2>/dev/null)" != 0 ]; then
    echo "bench: dashboard run failed" >&2
    cat "$run/err" >&2
    exit 1
  fi
  echo "$3dashboard $(figures "$run/time.txt") $(stat -c %s "$run/terminal.bytes")"
  rm -rf "$out" "$run"
}

results="$work/results.txt"
: >"$results"
runs=("plain $tool" "dashboard $tool")
if [ -n "$baseline" ]; then
  runs+=("plain $baseline base-" "dashboard $baseline base-")
fi
for round in $(seq 1 "$rounds"); do
  # Rotate which run goes first, so none always meets a warmer server or the
  # same moment of the load.
  count=${#runs[@]}
  for i in $(seq 0 $((count - 1))); do
    read -r mode binary label <<<"${runs[$(((i + round - 1) % count))]}"
    "$mode" "$round" "$binary" "${label:-}" | tee -a "$results" >&2
  done
done

python3 - "$results" "$rounds" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
files = 2000
def median(mode, column):
    return statistics.median(float(r[column]) for r in rows if r[0] == mode)
print("2000 x 4 KiB from vsftpd, medians of %s runs each" % sys.argv[2])
print("%-15s %7s %7s %8s %10s %10s %10s" % ("mode", "wall s", "cpu s", "rss MiB", "cs/file",
                                            "tty bytes", "tty B/s"))
labels = [l for l in ("base-", "") if any(r[0] == l + "plain" for r in rows)]
for label in labels:
    for mode in (label + "plain", label + "dashboard"):
        wall, cpu, rss, switches, tty = (median(mode, c) for c in (1, 2, 3, 4, 5))
        rate = tty / wall if wall > 0 else 0
        print("%-15s %7.2f %7.2f %8.1f %10.2f %10.0f %10.0f" % (mode, wall, cpu, rss, switches / files,
                                                               tty, rate))
for label in labels:
    print("%sdashboard / %splain: wall %.3f, cpu %.3f" % (
        label, label, median(label + "dashboard", 1) / median(label + "plain", 1),
        median(label + "dashboard", 2) / median(label + "plain", 2)))
PY

# CPU of the process over 10 s of a stalled transfer, in percent of a core.
stalled="$work/stalled"
mkdir -p "$stalled/root"
head -c 1048576 /dev/urandom >"$stalled/root/big.bin"
python3 "$root/tests/servers/simprinter.py" --root "$stalled/root" --port 0 --stall-after 100000 \
  --log "$stalled/commands.log" >"$stalled/port" 2>"$stalled/server.err" &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q '^PORT' "$stalled/port" 2>/dev/null && break
  sleep 0.05
done
sim_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$stalled/port")
{
  printf 'echo $$ >%q\n' "$stalled/pid"
  printf 'exec %q' "$tool"
  printf ' %q' --user user --pw 12345678 --ip 127.0.0.1 --port "$sim_port" --insecure-skip-verify \
    --out "$stalled/out"
  printf ' 2>/dev/null\n'
} >"$stalled/pane.sh"
tmux -L "$socket" -f /dev/null new-session -d -x 120 -y 36 -e TERM=xterm-256color \
  -e COLORTERM=truecolor "bash $stalled/pane.sh; exec sleep 3600"
sleep 3
pid=$(cat "$stalled/pid")
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
tmux -L "$socket" send-keys q
python3 - "$before" "$after" "$(getconf CLK_TCK)" <<'PY'
import sys
before, after, hz = (int(v) for v in sys.argv[1:])
print("stalled transfer: %.2f %% of a core over 10 s (%d clock ticks)" % (100.0 * (after - before) / hz / 10, after - before))
PY
