#!/usr/bin/env bash
# Round trips per small file on a slow link: 300 files of 4 KiB in 10
# folders, mirrored one after the other.
#
#   bench/pipelining_bench.sh [path/to/ftp_fetch_bench]
#
# On a packet link (../shared/tools/wifi-link, when network namespaces can be
# made here: root and `ip netns`), at 10 ms and 20 ms round trips, against
# vsftpd (implicit TLS, session reuse required, TLS 1.3) and the tests'
# embedded-TLS server (mbed TLS, TLS 1.2 only, session reuse required): the
# program as built, BENCH_BASELINE (another build of the program) when set,
# and the FTPS client with close_notify only after the data ("late") and
# without sending passive commands ahead. Both ends are real TCP stacks, so
# a server that lingers on close pays the round trip it costs. Prints ms per
# file (wall time of the whole run / 300), round trips per file
# ((ms at 20 - ms at 10) / 10, so the program's own time drops out), and per
# server a per-file timeline taken with tcpdump on the client's side of the
# link (bench/link_timeline.py), when tcpdump is installed. The link is
# removed when the bench ends, however it ends.
#
# Without namespaces (or with BENCH_LINK=proxy) it falls back to vsftpd
# behind the TCP link emulator ../shared/tools/latency-proxy.py at 2 ms and
# 10 ms and on plain loopback, with the FTPS client alone; there round trips
# per file = (ms at 10 - ms at 2) / 8. That emulator hides what a lingering
# close costs: it ACKs vsftpd's FIN itself, at once in the late column (a
# real link costs one round trip per file more) and after the kernel's
# delayed-ACK wait with early close_notify.
#
# BENCH_ROUNDS (3) repeats each measurement and reports the median; every
# round runs each server and client once, so a machine whose load drifts
# skews all of them alike. WIFI_LINK and LATENCY_PROXY name the tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

driver=${1:-}
proxy=${LATENCY_PROXY:-$root/../shared/tools/latency-proxy.py}
wifi_link=${WIFI_LINK:-$root/../shared/tools/wifi-link}
rounds=${BENCH_ROUNDS:-3}
mode=link
if [ "${BENCH_LINK:-}" = proxy ] || [ "$(id -u)" -ne 0 ] || [ ! -x "$wifi_link" ] ||
  ! ip netns list >/dev/null 2>&1; then
  mode=proxy
fi
build=$root/build/bench-link
if [ "$mode" = link ]; then
  # The embedded-TLS server is a test program: a build with testing on.
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
      -DNOZZLEFETCH_BENCHMARKS=ON >/dev/null
  fi
  cmake --build "$build" --target nozzlefetch ftp_fetch_bench embedded_ftps >/dev/null
  driver=${driver:-$build/bench/ftp/ftp_fetch_bench}
  tool=$build/nozzlefetch
  embedded=$build/tests/servers/embedded_ftps
  baseline=${BENCH_BASELINE:-}
  if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
    echo "bench: BENCH_BASELINE $baseline is not an executable" >&2
    exit 1
  fi
elif [ -z "$driver" ]; then
  build=$root/build/bench-ftp
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DNOZZLEFETCH_BENCHMARKS=ON >/dev/null
  fi
  cmake --build "$build" --target ftp_fetch_bench >/dev/null
  driver=$build/bench/ftp/ftp_fetch_bench
fi
proxy=${LATENCY_PROXY:-$root/../shared/tools/latency-proxy.py}
for need in python3 openssl; do
  command -v "$need" >/dev/null 2>&1 || { echo "bench: $need missing (scripts/deps)" >&2; exit 1; }
done
if [ "$mode" = proxy ] && [ ! -f "$proxy" ]; then
  echo "bench: link emulator not found at $proxy (set LATENCY_PROXY)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nozzlefetch-pipebench.XXXXXX")
chmod 755 "$work"
server_pid=
proxy_pid=
embedded_pid=
capture_pid=
link_up=
# shellcheck source=bench/vsftpd.sh
. "$root/bench/vsftpd.sh"
stop_proxy() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
}
stop_pid() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_link() {
  stop_pid "$capture_pid"
  capture_pid=
  stop_pid "$embedded_pid"
  embedded_pid=
  stop_bench_vsftpd
  if [ -n "$link_up" ]; then
    "$wifi_link" down >"$work/link-down.txt" 2>&1 || true
    link_up=
  fi
}
cleanup() {
  stop_proxy
  stop_link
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

# ---- the TCP link emulator (fallback) -------------------------------------

proxy_bench() {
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
}

# ---- the packet link ------------------------------------------------------

srv=10.213.2.2
vs_port=
em_port=2990

# Starts the link with round trip $1 ms and both servers in its server namespace.
start_link() {
  "$wifi_link" up --rtt "$1" >"$work/link.txt" 2>&1 || {
    echo "bench: wifi-link up failed: $(cat "$work/link.txt")" >&2
    exit 1
  }
  link_up=1
  BENCH_NETNS=nf-srv BENCH_ADDRESS=$srv start_bench_vsftpd "$work" "$work/served" 2>/dev/null
  vs_port=$port
  # The certificate made for vsftpd serves the embedded server too.
  ip netns exec nf-srv "$embedded" --root "$work/served" --host "$srv" --port "$em_port" \
    --cert "$work/tls/cert.pem" --key "$work/tls/key.pem" --user user --password 12345678 \
    >"$work/embedded.out" 2>&1 &
  embedded_pid=$!
  for _ in $(seq 1 100); do
    grep -q PORT "$work/embedded.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: embedded server did not start: $(cat "$work/embedded.out")" >&2
  exit 1
}

# Milliseconds per file of one whole run, by the wall clock: $1 server, $2 client.
measure_link() {
  local server=$1 client=$2 p u w start end line
  if [ "$server" = vsftpd ]; then p=$vs_port u=anonymous w=bench@example.org; else p=$em_port u=user w=12345678; fi
  rm -rf "$work/out"
  start=$(date +%s%N)
  case $client in
    tool | baseline)
      local binary=$tool
      [ "$client" = baseline ] && binary=$baseline
      ip netns exec nf-cli "$binary" --notui --user "$u" --pw "$w" --ip "$srv" --port "$p" \
        --insecure-skip-verify --out "$work/out" >"$work/run.out" 2>&1 ||
        { echo "bench: $client against $server failed: $(cat "$work/run.out")" >&2; exit 1; }
      ;;
    *)
      line=$(ip netns exec nf-cli "$driver" "$client" "$srv:$p" "$u" "$w" / "$work/out")
      case $line in
        files=300\ *) ;;
        *) echo "bench: incomplete run: $line" >&2; exit 1 ;;
      esac
      ;;
  esac
  end=$(date +%s%N)
  diff -r "$work/served" "$work/out" >/dev/null || { echo "bench: copy differs" >&2; exit 1; }
  awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e6 / 300 }'
}

# The timeline of one run of the program against $1 at round trip $2 ms.
timeline() {
  local server=$1 rtt=$2 p
  [ "$server" = vsftpd ] && p=$vs_port || p=$em_port
  ip netns exec nf-cli tcpdump -i vc -w "$work/$server.pcap" -U "host $srv" >"$work/tcpdump.err" 2>&1 &
  capture_pid=$!
  for _ in $(seq 1 100); do
    grep -q listening "$work/tcpdump.err" 2>/dev/null && break
    sleep 0.05
  done
  measure_link "$server" tool >/dev/null
  sleep 0.2
  stop_pid "$capture_pid"
  capture_pid=
  echo
  echo "$server, the program as built:"
  python3 "$root/bench/link_timeline.py" "$work/$server.pcap" "$srv" "$p" "$rtt"
}

link_bench() {
  local clients=(tool)
  [ -n "$baseline" ] && clients+=(baseline)
  clients+=(fetch-late-close fetch-no-pipelining)
  local servers=(vsftpd embedded) rtts=(10 20)
  declare -A runs result
  # One link per round trip: only one can exist at a time.
  for rtt in "${rtts[@]}"; do
    start_link "$rtt"
    for round in $(seq 1 "$rounds"); do
      for server in "${servers[@]}"; do
        for client in "${clients[@]}"; do
          value=$(measure_link "$server" "$client")
          runs[$server,$rtt,$client]+=" $value"
          echo "bench: round $round, $rtt ms, $server, $client: $value ms/file" >&2
        done
      done
    done
    if [ "$rtt" = "${rtts[-1]}" ] && command -v tcpdump >/dev/null 2>&1; then
      for server in "${servers[@]}"; do timeline "$server" "$rtt" >>"$work/timelines.txt"; done
    fi
    stop_link
  done
  for key in "${!runs[@]}"; do result[$key]=$(median "${runs[$key]}"); done

  local labels=("as built") header
  [ -n "$baseline" ] && labels+=("baseline")
  labels+=("late close_notify" "no pipelining")
  printf '\n%-30s' "ms per file (packet link)"
  for header in "${labels[@]}"; do printf ' %18s' "$header"; done
  printf '\n'
  for server in "${servers[@]}"; do
    for rtt in "${rtts[@]}"; do
      printf '%-30s' "$server, $rtt ms RTT"
      for client in "${clients[@]}"; do printf ' %18s' "${result[$server,$rtt,$client]}"; done
      printf '\n'
    done
    printf '%-30s' "$server, round trips per file"
    for client in "${clients[@]}"; do
      printf ' %18s' "$(awk -v a="${result[$server,20,$client]}" -v b="${result[$server,10,$client]}" \
        'BEGIN { printf "%.2f", (a - b) / 10 }')"
    done
    printf '\n'
  done
  if [ -f "$work/timelines.txt" ]; then
    cat "$work/timelines.txt"
  else
    echo "(no timeline: tcpdump is not installed)"
  fi
}

median() {
  tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

if [ "$mode" = link ]; then
  link_bench
else
  proxy_bench
fi
