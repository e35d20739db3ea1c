#!/usr/bin/env bash
# Per-file overhead and throughput of the FTPS client against vsftpd (implicit
# TLS, session reuse required on data connections), next to curl, lftp and
# rclone against the same server. A benchmark, not a test: it prints figures.
#
#   bench/ftp_client_bench.sh [path/to/ftp_fetch_bench]
#
# BENCH_FILES (2000), BENCH_FILE_KIB (4) and BENCH_LARGE_MIB (256) size the
# trees; BENCH_TOOLS ("nozzlefetch curl lftp rclone") picks the contenders.
set -euo pipefail
cd "$(dirname "$0")/.."

driver=${1:-${FTP_FETCH_BENCH:-}}
if [ -z "$driver" ]; then
  driver=$(ls -t build/*/bench/ftp/ftp_fetch_bench build/*/ftp_fetch_bench 2>/dev/null | head -n 1 || true)
fi
if [ -z "$driver" ] || [ ! -x "$driver" ]; then
  echo "ftp_fetch_bench not found: build the target ftp_fetch_bench and pass its path" >&2
  exit 2
fi
files=${BENCH_FILES:-2000}
file_kib=${BENCH_FILE_KIB:-4}
large_mib=${BENCH_LARGE_MIB:-256}
tools=${BENCH_TOOLS:-"nozzlefetch curl lftp rclone"}

work=$(mktemp -d "${TMPDIR:-/tmp}/nozzlefetch-ftpbench.XXXXXX")
server_pid=""
# shellcheck source=bench/vsftpd.sh
. bench/vsftpd.sh
cleanup() {
  stop_bench_vsftpd
  rm -rf "$work"
}
trap cleanup EXIT

echo "preparing $files files of $file_kib KiB and one file of $large_mib MiB ..." >&2
mkdir -p "$work/root/small" "$work/root/large"
python3 - "$work/root/small" "$files" "$((file_kib * 1024))" <<'PY'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
head -c "$((large_mib * 1024 * 1024))" /dev/urandom > "$work/root/large/big.bin"

chmod 755 "$work"
start_bench_vsftpd "$work" "$work/root"
host=127.0.0.1
address=$host:$port
echo "vsftpd at $address (user $user)" >&2

now() { date +%s.%N; }
report() {  # name, what, seconds, count
  awk -v name="$1" -v what="$2" -v s="$3" -v n="$4" -v bytes="$5" 'BEGIN {
    if (what == "small") printf "%-16s %5d files  %8.3f s  %7.2f ms/file\n", name, n, s, s * 1000 / n;
    else printf "%-16s %5d MiB    %8.3f s  %7.1f MiB/s\n", name, bytes / 1048576, s, bytes / 1048576 / s;
  }'
}

run() {  # name, what (small|large), command...
  local name=$1 what=$2
  shift 2
  local out="$work/out-$name-$what"
  rm -rf "$out"
  mkdir -p "$out"
  local start end
  start=$(now)
  if ! "$@" "$out" >"$work/log-$name-$what" 2>&1; then
    echo "$name $what failed:" >&2
    tail -n 5 "$work/log-$name-$what" >&2
    return 0
  fi
  end=$(now)
  local count bytes
  count=$(find "$out" -type f | wc -l)
  bytes=$(find "$out" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  if [ "$what" = large ] && ! cmp -s "$(find "$out" -type f | head -n 1)" "$work/root/large/big.bin"; then
    echo "$name: large file differs" >&2
  fi
  if [ "$what" = small ] && [ "$count" -ne "$files" ]; then
    echo "$name: $count of $files files" >&2
  fi
  report "$name" "$what" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "$count" "$bytes"
}

nozzlefetch() { "$driver" fetch "$address" "$user" "$password" "/$1" "$2"; }
# The same client held to TLS 1.2 by OpenSSL's configuration file.
cat > "$work/tls12.cnf" <<'CNF'
openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls12
[tls12]
MaxProtocol = TLSv1.2
CNF
nozzlefetch_tls12() { OPENSSL_CONF="$work/tls12.cnf" nozzlefetch "$@"; }
curl_large() { curl -k -s -S --user "$user:$password" -o "$1/big.bin" "ftps://$host:$port/large/big.bin"; }
lftp_mirror() {
  lftp -c "set ssl:verify-certificate no; set ftp:ssl-force true; set ftp:ssl-protect-data true;
           set net:max-retries 1; open -u '$user,$password' ftps://$host:$port;
           mirror --parallel=1 /$1 $2"
}
rclone_copy() {
  rclone copy --transfers 1 --checkers 1 --multi-thread-streams 0 \
    --ftp-host "$host" --ftp-port "$port" --ftp-user "$user" --ftp-pass "$(rclone obscure "$password")" \
    --ftp-tls --ftp-no-check-certificate --ftp-disable-tls13 ":ftp:/$1" "$2"
}

echo "== per-file overhead: $files files of $file_kib KiB, one at a time"
for tool in $tools; do
  case $tool in
    nozzlefetch)
      run nozzlefetch small nozzlefetch small
      run nozzlefetch-1.2 small nozzlefetch_tls12 small
      ;;
    lftp) command -v lftp >/dev/null && run lftp small lftp_mirror small ;;
    rclone) command -v rclone >/dev/null && run rclone small rclone_copy small ;;
  esac
done
echo "== throughput: one file of $large_mib MiB"
for tool in $tools; do
  case $tool in
    nozzlefetch)
      run nozzlefetch large nozzlefetch large
      run nozzlefetch-1.2 large nozzlefetch_tls12 large
      ;;
    curl) command -v curl >/dev/null && run curl large curl_large ;;
    lftp) command -v lftp >/dev/null && run lftp large lftp_mirror large ;;
    rclone) command -v rclone >/dev/null && run rclone large rclone_copy large ;;
  esac
done
