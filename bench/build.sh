# Sourced by the benchmark scripts that time the program itself:
#
#   bench_build_tool BUILD_DIR
#
# Configures BUILD_DIR in Release when it has no build yet, builds the
# program there and sets `tool` to it; sets `baseline` from BENCH_BASELINE
# (another build to time beside it, or empty) and stops the script when that
# is not an executable.

bench_build_tool() {
  local build=$1
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DNOZZLEFETCH_BENCHMARKS=OFF >/dev/null
  fi
  cmake --build "$build" --target nozzlefetch >/dev/null
  tool="$build/nozzlefetch"
  baseline=${BENCH_BASELINE:-}
  if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
    echo "bench: BENCH_BASELINE $baseline is not an executable" >&2
    exit 1
  fi
}
