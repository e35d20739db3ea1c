#!/usr/bin/env bash
# Mirror benchmark against vsftpd on loopback (implicit TLS, session reuse on
# data connections required), next to lftp and rclone in the same run:
#
#   small  2000 files of 4 KiB in 40 folders
#   large  4 files of 256 MiB
#   noop   a second run over the small set, everything already present
#   replace  a third run over the small set with every local copy one byte
#          short, so each file is fetched again and replaces its copy
#   printer  50 files in 9 folders on the simulated printer, once with
#          close_notify after every transfer's data ("...-always") and once
#          never ("...-never": each listing is read twice); a fresh mirror
#          and a no-op run ("pnoop-...") each
#
# Reports wall time, CPU time (user + system) and peak resident memory of
# each client process. Usage: bench/mirror_bench.sh [BUILD_DIR]
# (default build/bench; configured in Release and built when missing).
#
# BENCH_SETS ("small large"; "printer" only when named) picks the sets;
# BENCH_ROUNDS (1) repeats every measurement, alternating the clients, and
# adds a table of medians (the machine is shared, single runs are noisy);
# BENCH_BASELINE=/path/to/nozzlefetch
# adds another build as "baseline" (before/after in one run); BENCH_TLS12=1
# adds "nozzlefetch-1.2", the same binary held to TLS 1.2 through OpenSSL's
# configuration file, to show what the protocol version costs per file;
# BENCH_CLIENTS (all of them) names the clients to run, e.g. "nozzlefetch rclone".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}

# shellcheck source=bench/build.sh
. "$root/bench/build.sh"
bench_build_tool "$build"
sets=${BENCH_SETS:-small large}
rounds=${BENCH_ROUNDS:-1}

for need in python3 openssl; do
  command -v "$need" >/dev/null 2>&1 || { echo "bench: $need missing (scripts/deps)" >&2; exit 1; }
done
have_lftp=0; command -v lftp >/dev/null 2>&1 && have_lftp=1
have_rclone=0; command -v rclone >/dev/null 2>&1 && have_rclone=1

work=$(mktemp -d "${TMPDIR:-/tmp}/nozzlefetch-bench.XXXXXX")
chmod 755 "$work"
server_pid=
# shellcheck source=bench/vsftpd.sh
. "$root/bench/vsftpd.sh"
cleanup() {
  stop_bench_vsftpd
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cat >"$work/tls12.cnf" <<'EOF'
openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls12
[tls12]
MaxProtocol = TLSv1.2
EOF

echo "bench: generating the served trees in $work" >&2
python3 - "$work/served" $sets <<'EOF'
import os, sys
root = sys.argv[1]
small = os.path.join(root, "small")
os.makedirs(small)
for d in range(40 if "small" in sys.argv[2:] else 0):
    folder = os.path.join(small, "dir%02d" % d)
    os.makedirs(folder)
    for f in range(50):
        with open(os.path.join(folder, "file%02d.bin" % f), "wb") as out:
            out.write(os.urandom(4096))
printer = os.path.join(root, "printer")
os.makedirs(printer)
if "printer" in sys.argv[2:]:
    folders = ["", "cache", "timelapse", "logs", "logs/deep", "model", "model/a", "model/b"]
    for f in range(50):
        folder = os.path.join(printer, folders[f % len(folders)])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%02d.bin" % f), "wb") as out:
            out.write(os.urandom(4096 * (1 + f % 16)))
    os.makedirs(os.path.join(printer, "empty"))
large = os.path.join(root, "large")
os.makedirs(large)
block = os.urandom(1 << 20)
for f in range(4 if "large" in sys.argv[2:] else 0):
    with open(os.path.join(large, "big%d.bin" % f), "wb") as out:
        for i in range(256):
            out.write(block[i:] + block[:i])
EOF
chmod -R a+rX "$work/served"

start_bench_vsftpd "$work" "$work/served"
pass=$password
# Warm the page cache so that no tool pays for the first read of the tree.
find "$work/served" -type f -exec cat {} + >/dev/null

# The command line of each client for mirroring "/" into a local folder.
command_of() {  # client, local folder
  case $1 in
    nozzlefetch|baseline|nozzlefetch-1.2)
      local binary=$tool
      [ "$1" = baseline ] && binary=$baseline
      cmd=("$binary" --user "$user" --pw "$pass" --ip 127.0.0.1 --port "$port"
           --insecure-skip-verify --notui --out "$2")
      if [ "$1" = nozzlefetch-1.2 ]; then cmd=(env OPENSSL_CONF="$work/tls12.cnf" "${cmd[@]}"); fi ;;
    lftp)
      cmd=(lftp -c "set ssl:verify-certificate no; set ftp:ssl-protect-data yes;
           set ftp:ssl-force yes; set net:max-retries 1; set cmd:fail-exit yes;
           open -u $user,$pass ftps://127.0.0.1:$port; mirror --parallel=1 / $2") ;;
    rclone)
      cmd=(rclone copy --transfers 1 --checkers 1 --ftp-disable-tls13 --multi-thread-streams 0
           --ftp-tls --ftp-no-check-certificate --ftp-host 127.0.0.1 --ftp-port "$port"
           --ftp-user "$user" --ftp-pass "$(rclone obscure "$pass")" :ftp:/ "$2") ;;
  esac
}

results="$work/results.txt"
: >"$results"
measure() {  # label, client, local folder
  local label=$1 client=$2 ok
  local timing="$work/time.txt"
  command_of "$client" "$3"
  if /usr/bin/time -v -o "$timing" "${cmd[@]}" >"$work/$client.out" 2>&1; then
    ok=ok
  else
    ok="FAILED($?)"
    tail -5 "$work/$client.out" >&2
  fi
  local wall cpu rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; printf "%.2f", s}' "$timing")
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u+s}' "$timing")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$timing")
  printf '%-7s %-12s %8s %8s %8s %s\n' "$label" "$client" "$wall" "$cpu" "$rss" "$ok" | tee -a "$results" >&2
}

# nozzlefetch always mirrors from "/", so the server is pointed at one set at
# a time (restarted with another anon_root) and every client mirrors "/".
restart_with_root() {
  stop_bench_vsftpd
  start_bench_vsftpd "$work" "$1"
}

# The simulated printer with one close_notify habit, in place of vsftpd.
start_bench_printer() {  # served folder, habit
  stop_bench_vsftpd
  python3 "$root/tests/servers/simprinter.py" --root "$1" --close-notify "$2" \
    --log "$work/printer.log" >"$work/printer.port" 2>"$work/printer.err" &
  server_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$work/printer.port" 2>/dev/null && break
    sleep 0.05
  done
  port=$(awk '/^PORT / {print $2}' "$work/printer.port")
  user=user
  pass=12345678
  echo "bench: simulated printer ($2) on 127.0.0.1:$port" >&2
}

echo "bench: set   client        wall[s]   cpu[s]  rss[MiB]" >&2
for set in $sets; do
  if [ "$set" != printer ]; then
    restart_with_root "$work/served/$set"
    pass=$password
  fi
  clients=(nozzlefetch)
  [ -n "$baseline" ] && clients+=(baseline)
  [ "${BENCH_TLS12:-0}" = 1 ] && clients+=(nozzlefetch-1.2)
  [ "$have_lftp" = 1 ] && clients+=(lftp)
  [ "$have_rclone" = 1 ] && clients+=(rclone)
  if [ -n "${BENCH_CLIENTS:-}" ]; then
    wanted=()
    for client in "${clients[@]}"; do
      case " $BENCH_CLIENTS " in *" $client "*) wanted+=("$client") ;; esac
    done
    clients=("${wanted[@]}")
  fi
  if [ "$set" = printer ]; then
    for habit in always never; do
      start_bench_printer "$work/served/printer" "$habit"
      for _ in $(seq 1 "$rounds"); do
        for client in "${clients[@]}"; do
          rm -rf "$work/out-$client-$set"
          measure "p-$habit" "$client" "$work/out-$client-$set"
          measure "pnoop-$habit" "$client" "$work/out-$client-$set"
        done
      done
    done
  fi
  for _ in $(seq 1 "$rounds"); do
    [ "$set" = printer ] && break
    for client in "${clients[@]}"; do
      rm -rf "$work/out-$client-$set"
      measure "$set" "$client" "$work/out-$client-$set"
      if [ "$set" = small ]; then
        measure noop "$client" "$work/out-$client-$set"
        find "$work/out-$client-$set" -type f -exec truncate -s -1 {} +
        measure replace "$client" "$work/out-$client-$set"
      fi
    done
  done
  # Check the copies before they are thrown away.
  for copy in "$work"/out-*-"$set"; do
    if ! diff -rq "$work/served/$set" "$copy" >/dev/null; then
      echo "bench: $copy differs from the served tree" >&2
    fi
  done
  rm -rf "$work"/out-*-"$set"
done

echo
echo "| set | client | wall s | CPU s | peak RSS MiB | result |"
echo "|---|---|---:|---:|---:|---|"
awk '{printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6}' "$results"
if [ "$rounds" -gt 1 ]; then
  echo
  echo "Medians of $rounds rounds (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo
  echo "| set | client | wall s | CPU s | wall ms per file |"
  echo "|---|---|---:|---:|---:|"
  awk '
    function median(list,    v, n, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
      }
      return v[int((n + 1) / 2)]
    }
    { key = $1 " " $2
      if (!(key in wall)) order[++count] = key
      wall[key] = wall[key] " " $3; cpu[key] = cpu[key] " " $4 }
    END {
      for (i = 1; i <= count; i++) {
        split(order[i], k, " ")
        w = median(wall[order[i]])
        per = (k[1] == "small" || k[1] == "replace") ? sprintf("%.2f", w * 1000 / 2000) : "-"
        printf "| %s | %s | %s | %s | %s |\n", k[1], k[2], w, median(cpu[order[i]]), per
      }
    }' "$results"
fi
