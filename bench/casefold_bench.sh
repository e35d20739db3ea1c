#!/usr/bin/env bash
# The no-op run over one folder of N name pairs that differ only in case
# ("F0001.gcode", "f0001.gcode"), against the same run over 2N names without
# pairs, against vsftpd on loopback. Every local copy is in place beforehand
# (copied, not mirrored), so only the pass over existing copies is timed:
# the listing, the case-folding checks and the skips.
#
# Usage: bench/casefold_bench.sh [BUILD_DIR] (default build/bench; configured
# in Release and built when missing). BENCH_PAIRS (4000) sets N;
# BENCH_ROUNDS (3) repeats each measurement and reports the median;
# BENCH_BASELINE=/path/to/nozzlefetch adds another build as "baseline".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
# shellcheck source=bench/build.sh
. "$root/bench/build.sh"
bench_build_tool "$build"
pairs=${BENCH_PAIRS:-4000}
rounds=${BENCH_ROUNDS:-3}

# shellcheck source=bench/vsftpd.sh
. "$root/bench/vsftpd.sh"
bench_work_dir nozzlefetch-casefold

python3 - "$work/served" "$pairs" <<'EOF'
import os, sys
root, pairs = sys.argv[1], int(sys.argv[2])
for name, stems in (("pairs", [("F%05d" % i, "f%05d" % i) for i in range(pairs)]),
                    ("distinct", [("F%05d" % i, "g%05d" % i) for i in range(pairs)])):
    folder = os.path.join(root, name, "models")
    os.makedirs(folder)
    for upper, lower in stems:
        for stem in (upper, lower):
            with open(os.path.join(folder, stem + ".gcode"), "wb") as out:
                out.write(b"x" * 16)
EOF
chmod -R a+rX "$work/served"

clients=(nozzlefetch)
[ -n "$baseline" ] && clients+=(baseline)
results="$work/results.txt"
: >"$results"
for set in distinct pairs; do
  stop_bench_vsftpd
  start_bench_vsftpd "$work" "$work/served/$set"
  for client in "${clients[@]}"; do
    binary="$build/nozzlefetch"
    [ "$client" = baseline ] && binary=$baseline
    out="$work/out-$client-$set"
    rm -rf "$out"
    cp -r "$work/served/$set" "$out"
    for _ in $(seq 1 "$rounds"); do
      if /usr/bin/time -f %e -o "$work/time.txt" "$binary" --user "$user" --pw "$password" \
        --ip 127.0.0.1 --port "$port" --insecure-skip-verify --notui --out "$out" \
        >"$work/run.out" 2>&1; then
        ok=ok
      else
        ok="exit-$?"
      fi
      printf '%s %s %s %s\n' "$set" "$client" "$(tail -1 "$work/time.txt")" "$ok" | tee -a "$results" >&2
    done
  done
done

echo
echo "No-op run over one folder: $pairs case-only pairs against $((2 * pairs)) names without pairs (median of $rounds)"
echo
echo "| set | client | wall s | result |"
echo "|---|---|---:|---|"
for set in distinct pairs; do
  for client in "${clients[@]}"; do
    times=$(awk -v s="$set" -v c="$client" '$1 == s && $2 == c { print $3 }' "$results" | sort -n)
    count=$(echo "$times" | wc -l)
    median=$(echo "$times" | sed -n "$(( (count + 1) / 2 ))p")
    result=$(awk -v s="$set" -v c="$client" '$1 == s && $2 == c { r = $4 } END { print r }' "$results")
    echo "| $set | $client | $median | $result |"
  done
done
