# Sourced by the benchmark scripts: starts vsftpd on loopback the way the
# benchmarks compare clients against it — implicit TLS, session reuse required
# on data connections, anonymous login, no protocol log (logging would slow
# the server down for every client alike).
#
#   start_bench_vsftpd WORK SERVED_DIR
#
# WORK must be world-searchable (vsftpd's session user reads below it). Sets
# server_pid and port, plus user and password for the login. BENCH_PASV_PORTS
# (MIN-MAX) confines the passive ports, e.g. for a link emulator in between.
# BENCH_NETNS runs the server in that network namespace (ip netns exec), on
# BENCH_ADDRESS (default 127.0.0.1).
#
#   stop_bench_vsftpd
#
# Stops the server that start_bench_vsftpd started (by its PID), if any.

start_bench_vsftpd() {
  local work=$1 served=$2
  local binary=${NOZZLEFETCH_VSFTPD:-/opt/nozzlefetch-deps/vsftpd/usr/sbin/vsftpd}
  local address=${BENCH_ADDRESS:-127.0.0.1}
  local in_ns=()
  [ -z "${BENCH_NETNS:-}" ] || in_ns=(ip netns exec "$BENCH_NETNS")
  if [ ! -x "$binary" ]; then
    echo "bench: vsftpd not found at $binary (scripts/deps installs it)" >&2
    return 1
  fi
  mkdir -p "$work/empty" "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench \
    -addext "subjectAltName=IP:$address,DNS:localhost" \
    -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" >/dev/null 2>&1
  port=$("${in_ns[@]}" python3 -c 'import socket, sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$address")
  cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root=$served
ftp_username=daemon
no_anon_password=YES
anon_world_readable_only=NO
secure_chroot_dir=$work/empty
ssl_enable=YES
implicit_ssl=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_tlsv1=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/tls/cert.pem
rsa_private_key_file=$work/tls/key.pem
pasv_enable=YES
pasv_address=$address
seccomp_sandbox=NO
max_per_ip=0
max_clients=0
xferlog_enable=NO
CONF
  if [ -n "${BENCH_PASV_PORTS:-}" ]; then
    printf 'pasv_min_port=%s\npasv_max_port=%s\n' "${BENCH_PASV_PORTS%-*}" "${BENCH_PASV_PORTS#*-}" >>"$work/vsftpd.conf"
  fi
  "${in_ns[@]}" "$binary" "$work/vsftpd.conf" >"$work/vsftpd.err" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    "${in_ns[@]}" bash -c 'echo >"/dev/tcp/$1/$2"' _ "$address" "$port" 2>/dev/null && break
    sleep 0.05
  done
  user=anonymous
  password=bench@example.org
  echo "bench: vsftpd on $address:$port${BENCH_NETNS:+ in $BENCH_NETNS}" >&2
}

stop_bench_vsftpd() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

#   bench_work_dir NAME
#
# Sets work to a new world-searchable folder under TMPDIR, removed together
# with the server (stop_bench_vsftpd) when the script ends or is stopped.
bench_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$work"
  server_pid=
  trap 'stop_bench_vsftpd; rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
