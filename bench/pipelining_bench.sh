#!/usr/bin/env bash
# Round trips per small file on a slow link, with and without sending the
# next passive command ahead of the previous transfer's final reply, and with
# our close_notify only at the end of each file's data ("late"). vsftpd
# (implicit TLS, session reuse required) behind the link emulator
# ../shared/tools/latency-proxy.py at 2 ms and 10 ms round trips, and on
# plain loopback; 300 files of 4 KiB in 10 folders, fetched by the FTPS client.
#
#   bench/pipelining_bench.sh [path/to/ftp_fetch_bench]
#
# Round trips per file = (ms per file at 10 ms - ms per file at 2 ms) / 8.
# vsftpd's lingering close waits for the ACK of its FIN before the final
# reply; on a real link that ACK takes a round trip. Here the emulator's own
# socket sends it: at once in the late columns (it has already closed its
# side, so a real link costs one round trip per file more than shown there),
# after the kernel's delayed-ACK wait with early close_notify (about as long
# as the real round trip at 10 ms). So this bench cannot show the round trip
# that early close_notify saves on a real link.
# BENCH_ROUNDS (3) repeats each measurement and reports the median; every
# round runs each link and mode once, so a machine whose load drifts skews
# all of them alike. LATENCY_PROXY names the emulator script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

driver=${1:-}
if [ -z "$driver" ]; then
  build=$root/build/bench-ftp
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DNOZZLEFETCH_BENCHMARKS=ON >/dev/null
  fi
  cmake --build "$build" --target ftp_fetch_bench >/dev/null
  driver=$build/bench/ftp/ftp_fetch_bench
fi
proxy=${LATENCY_PROXY:-$root/../shared/tools/latency-proxy.py}
rounds=${BENCH_ROUNDS:-3}
for need in python3 openssl; do
  command -v "$need" >/dev/null 2>&1 || { echo "bench: $need missing (scripts/deps)" >&2; exit 1; }
done
[ -f "$proxy" ] || { echo "bench: link emulator not found at $proxy (set LATENCY_PROXY)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nozzlefetch-pipebench.XXXXXX")
chmod 755 "$work"
server_pid=
proxy_pid=
# shellcheck source=bench/vsftpd.sh
. "$root/bench/vsftpd.sh"
stop_proxy() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
}
cleanup() {
  stop_proxy
  stop_bench_vsftpd
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

python3 - "$work/served" <<'PY'
import os, sys
for d in range(10):
    folder = os.path.join(sys.argv[1], "dir%02d" % d)
    os.makedirs(folder)
    for f in range(30):
        with open(os.path.join(folder, "file%02d.bin" % f), "wb") as out:
            out.write(os.urandom(4096))
PY
pasv_min=$((30000 + RANDOM % 20000))
export BENCH_PASV_PORTS="$pasv_min-$((pasv_min + 99))"
start_bench_vsftpd "$work" "$work/served"

# Starts the emulator with one-way delay $1 ms in front of vsftpd.
start_proxy() {
  python3 "$proxy" --delay-ms "$1" --ports "$port,$BENCH_PASV_PORTS" >"$work/proxy.out" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 1 100); do
    grep -q READY "$work/proxy.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: link emulator did not start: $(cat "$work/proxy.out")" >&2
  exit 1
}

# Milliseconds per file of one run: $1 host, $2 fetch mode.
measure() {
  local host=$1 mode=$2 line
  rm -rf "$work/out"
  line=$("$driver" "$mode" "$host:$port" "$user" "$password" / "$work/out")
  case $line in
    files=300\ *) ;;
    *) echo "bench: incomplete run: $line" >&2; exit 1 ;;
  esac
  diff -r "$work/served" "$work/out" >/dev/null || { echo "bench: copy differs" >&2; exit 1; }
  sed 's/.*ms_per_file=\([0-9.]*\).*/\1/' <<<"$line"
}

median() {
  tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

declare -A runs result
for round in $(seq 1 "$rounds"); do
  for rtt in loopback 2 10; do
    if [ "$rtt" = loopback ]; then
      host=127.0.0.1
    else
      start_proxy $((rtt / 2))
      host=127.0.0.3
    fi
    for mode in fetch fetch-late-close fetch-no-pipelining; do
      value=$(measure "$host" "$mode")
      runs[$rtt,$mode]+=" $value"
      echo "bench: round $round, $rtt, $mode: $value ms/file" >&2
    done
    stop_proxy
  done
done
for key in "${!runs[@]}"; do result[$key]=$(median "${runs[$key]}"); done

modes=(fetch fetch-late-close fetch-no-pipelining)
printf '\n%-22s %14s %16s %14s\n' "ms per file" "pipelining" "late close_notify" "no pipelining"
for rtt in loopback 2 10; do
  label=$rtt; [ "$rtt" = loopback ] || label="$rtt ms RTT"
  printf '%-22s %14s %16s %14s\n' "$label" "${result[$rtt,fetch]}" "${result[$rtt,fetch-late-close]}" \
    "${result[$rtt,fetch-no-pipelining]}"
done
trips=()
for mode in "${modes[@]}"; do
  trips+=("$(awk -v a="${result[10,$mode]}" -v b="${result[2,$mode]}" 'BEGIN { printf "%.2f", (a - b) / 8 }')")
done
printf '%-22s %14s %16s %14s\n' "round trips per file" "${trips[@]}"
