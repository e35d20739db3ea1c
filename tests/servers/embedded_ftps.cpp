// A small read-only FTPS server with implicit TLS on an embedded TLS stack,
// with the habits of a printer-class device as switches. One process per
// control connection, one data connection at a time, blocking I/O with
// time-outs. Test code: started and stopped by the test harness.
//
//   embedded_ftps --root DIR --cert PEM --key PEM [--host 127.0.0.1] [--port 0]
//                 [--user U] [--password P] [--log FILE] [switches]
//
// Prints "PORT <n>" once it listens. See usage() for the switches.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Limits a TLS read, a blocked socket send and the wait for a client to open its data connection.
constexpr int kIoTimeoutMs = 30000;
// Checked before each further read of up to 2048 bytes, so an unfinished line can reach 6144 bytes
// before it is refused.
constexpr std::size_t kMaxCommandLine = 4096;

// Filled by parseArgs() before the first fork and only read afterwards, so each session process
// works with the same values.
struct Options {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert;
  std::string key;
  std::string user = "user";
  std::string password = "12345678";
  std::string log;
  bool tickets = false;
  bool require_reuse = true;
  bool close_notify = true;
  bool await_close_notify = false;
  std::size_t record = 16384;
  int max_frag_code = MBEDTLS_SSL_MAX_FRAG_LEN_NONE;
  int handshake_delay_ms = 0;
  int socket_buffer = 0;
  bool mlsd = true;
  bool pret = false;
  std::string pasv_host;
  // A minimum of 0 means no range was given and the kernel picks the port.
  int pasv_min = 0;
  int pasv_max = 0;
  bool exit_with_parent = false;
  bool command_ends_transfer = false;
  bool renegotiate = false;  // on the control connection, right after login
  // The keys are compared with the result of virtualPath(), so they must be written in that form,
  // such as "/dir/file".
  std::map<std::string, unsigned long long> short_by;  // path -> bytes left out
  std::map<std::string, unsigned long long> cut_at;    // path -> bytes before a bare TCP close
};

Options g_options;
// The served folder with its links resolved, set in main(). localPath() compares resolved paths
// with it.
std::string g_root_real;

void usage() {
  std::fputs(
      "usage: embedded_ftps --root DIR --cert PEM --key PEM [options]\n"
      "  --host ADDR --port N --user U --password P --log FILE\n"
      "  --tickets              session tickets beside the session-ID cache\n"
      "  --no-require-reuse     accept data connections with a full handshake\n"
      "  --no-close-notify      close data connections without close_notify\n"
      "  --await-close-notify   read the client's close_notify before the final reply\n"
      "  --record BYTES         largest record sent (default 16384)\n"
      "  --handshake-delay MS   pause before every handshake (a slow CPU)\n"
      "  --socket-buffer BYTES  SO_SNDBUF and SO_RCVBUF of every connection\n"
      "  --no-mlst              FEAT without MLST: the client lists with LIST\n"
      "  --pret                 FEAT lists PRET\n"
      "  --pasv-host A.B.C.D --pasv-ports MIN-MAX\n"
      "  --short PATH:N         send N bytes fewer than the file has, then 226\n"
      "  --cut-data PATH:BYTES  close TCP without close_notify after BYTES, then 226\n"
      "  --command-ends-transfer  a command that arrives during a retrieval's data\n"
      "                         ends it there, with close_notify and 226\n"
      "  --renegotiate-control  request a renegotiation (HelloRequest) right after login\n"
      "  --exit-with-parent\n",
      stderr);
}

// The attribute lets the compiler check the arguments against the format string.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
  if (g_options.log.empty()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so a long line must be clamped. It
  // stores at most 1022 characters here; the newline then takes the place of the terminating zero,
  // and 1023 bytes are written.
  std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 2);
  line[length++] = '\n';
  // One write per line with O_APPEND: the sessions' lines never interleave.
  int fd = ::open(g_options.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, line, length);
  ::close(fd);
}

// Accepts a decimal number only when it fills the whole string and lies within the bounds: "12x"
// fails because parsing stops at the x. On failure `out` keeps its old value.
bool parseNumber(const char* text, long long low, long long high, long long& out) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

bool parsePathCount(const std::string& arg, std::map<std::string, unsigned long long>& into) {
  // The last colon separates the count, so a path may contain colons itself: "/a:b:10" gives the
  // path "/a:b" and the count 10.
  std::size_t colon = arg.rfind(':');
  long long n = 0;
  if (colon == std::string::npos || !parseNumber(arg.c_str() + colon + 1, 0, LLONG_MAX, n)) return false;
  into[arg.substr(0, colon)] = static_cast<unsigned long long>(n);
  return true;
}

bool parseArgs(int argc, char** argv) {
  Options& o = g_options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves the loop index past it. Switches without a value must
    // therefore be tested before the branch that calls this, or they would swallow the argument
    // that follows them.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long long n = 0;
    const char* v = nullptr;
    if (arg == "--tickets") {
      o.tickets = true;
    } else if (arg == "--no-require-reuse") {
      o.require_reuse = false;
    } else if (arg == "--no-close-notify") {
      o.close_notify = false;
    } else if (arg == "--await-close-notify") {
      o.await_close_notify = true;
    } else if (arg == "--no-mlst") {
      o.mlsd = false;
    } else if (arg == "--pret") {
      o.pret = true;
    } else if (arg == "--command-ends-transfer") {
      o.command_ends_transfer = true;
    } else if (arg == "--renegotiate-control") {
      o.renegotiate = true;
    } else if (arg == "--exit-with-parent") {
      o.exit_with_parent = true;
    } else if ((v = value()) == nullptr) {
      return false;
    } else if (arg == "--root") {
      o.root = v;
    } else if (arg == "--host") {
      o.host = v;
    } else if (arg == "--port" && parseNumber(v, 0, 65535, n)) {
      o.port = static_cast<int>(n);
    } else if (arg == "--cert") {
      o.cert = v;
    } else if (arg == "--key") {
      o.key = v;
    } else if (arg == "--user") {
      o.user = v;
    } else if (arg == "--password") {
      o.password = v;
    } else if (arg == "--log") {
      o.log = v;
    } else if (arg == "--record" && parseNumber(v, 1, 16384, n)) {
      o.record = static_cast<std::size_t>(n);
      // The largest fragment the extension can name that still fits: a
      // client that asks for it gets it, others get these records anyway.
      o.max_frag_code = n >= 16384 ? MBEDTLS_SSL_MAX_FRAG_LEN_NONE
                        : n >= 4096 ? MBEDTLS_SSL_MAX_FRAG_LEN_4096
                        : n >= 2048 ? MBEDTLS_SSL_MAX_FRAG_LEN_2048
                        : n >= 1024 ? MBEDTLS_SSL_MAX_FRAG_LEN_1024
                                    : MBEDTLS_SSL_MAX_FRAG_LEN_512;
    } else if (arg == "--handshake-delay" && parseNumber(v, 0, 60000, n)) {
      o.handshake_delay_ms = static_cast<int>(n);
    } else if (arg == "--socket-buffer" && parseNumber(v, 0, 1 << 24, n)) {
      o.socket_buffer = static_cast<int>(n);
    } else if (arg == "--pasv-host") {
      o.pasv_host = v;
    } else if (arg == "--pasv-ports") {
      // Both ends are required, and the minimum must be at least 1 because 0 stands for no range.
      if (std::sscanf(v, "%d-%d", &o.pasv_min, &o.pasv_max) != 2 || o.pasv_min < 1 || o.pasv_max > 65535 ||
          o.pasv_min > o.pasv_max) {
        return false;
      }
    } else if (arg == "--short") {
      if (!parsePathCount(v, o.short_by)) return false;
    } else if (arg == "--cut-data") {
      if (!parsePathCount(v, o.cut_at)) return false;
    } else {
      // Numbers out of range also end up here, because those branches test the name and the value
      // together.
      return false;
    }
  }
  // Only these three have no usable default.
  return !o.root.empty() && !o.cert.empty() && !o.key.empty();
}

// ---- TLS -------------------------------------------------------------

struct Tls {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_cache_context cache;
  mbedtls_ssl_ticket_context ticket;

  // Every context is initialised here, so the destructor can free them all even when setupTls()
  // stopped half-way or tickets were never set up.
  Tls() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_cache_init(&cache);
    mbedtls_ssl_ticket_init(&ticket);
  }
  // Frees in the reverse order, so the configuration goes before the key, certificate and
  // generator it points to.
  ~Tls() {
    mbedtls_ssl_ticket_free(&ticket);
    mbedtls_ssl_cache_free(&cache);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // The configuration holds pointers to the other members, and a copy would still point into the
  // original.
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
};

std::string tlsError(int ret) {
  char text[200];
  mbedtls_strerror(ret, text, sizeof text);
  return text;
}

// Loads the certificate and key and fills the one configuration that control and data connections
// share. Sharing it is what lets a data connection find the control connection's session again.
bool setupTls(Tls& tls) {
  const Options& o = g_options;
  const char* who = "embedded_ftps";
  int ret = mbedtls_ctr_drbg_seed(&tls.drbg, mbedtls_entropy_func, &tls.entropy,
                                  reinterpret_cast<const unsigned char*>(who), std::strlen(who));
  // Each step runs only while the ones before it gave 0. A positive result, which means that some
  // certificates in the file could not be parsed, therefore counts as a failure too.
  if (ret == 0) ret = mbedtls_x509_crt_parse_file(&tls.cert, o.cert.c_str());
  if (ret == 0) ret = mbedtls_pk_parse_keyfile(&tls.key, o.key.c_str(), nullptr);
  if (ret == 0) {
    ret = mbedtls_ssl_config_defaults(&tls.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  }
  if (ret == 0) ret = mbedtls_ssl_conf_own_cert(&tls.conf, &tls.cert, &tls.key);
  if (ret != 0) {
    std::fprintf(stderr, "tls setup: %s\n", tlsError(ret).c_str());
    return false;
  }
  mbedtls_ssl_conf_rng(&tls.conf, mbedtls_ctr_drbg_random, &tls.drbg);
  // TLS 1.2 only: the 1.3 of this stack's generation is not for production.
  mbedtls_ssl_conf_min_version(&tls.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&tls.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  // Takes effect because Conn passes a receive function with a time-out to mbedtls_ssl_set_bio.
  mbedtls_ssl_conf_read_timeout(&tls.conf, kIoTimeoutMs);
  if (o.max_frag_code != MBEDTLS_SSL_MAX_FRAG_LEN_NONE) {
    mbedtls_ssl_conf_max_frag_len(&tls.conf, static_cast<unsigned char>(o.max_frag_code));
  }
  // The library leaves renegotiation off unless it is enabled here, and requestRenegotiation()
  // depends on it.
  if (o.renegotiate) mbedtls_ssl_conf_renegotiation(&tls.conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
  // The cache lives in process memory. Each session process works on its own copy, so a session
  // stored there after the fork can be found only by connections of the same process.
  mbedtls_ssl_conf_session_cache(&tls.conf, &tls.cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
  if (o.tickets) {
    // The last argument is the ticket lifetime in seconds, one day.
    ret = mbedtls_ssl_ticket_setup(&tls.ticket, mbedtls_ctr_drbg_random, &tls.drbg, MBEDTLS_CIPHER_AES_256_GCM,
                                   86400);
    if (ret != 0) {
      std::fprintf(stderr, "ticket setup: %s\n", tlsError(ret).c_str());
      return false;
    }
    mbedtls_ssl_conf_session_tickets_cb(&tls.conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &tls.ticket);
  } else {
    // Without callbacks no tickets are issued, and clients can resume only by session ID.
    mbedtls_ssl_conf_session_tickets_cb(&tls.conf, nullptr, nullptr, nullptr);
  }
  return true;
}

void sleepMs(int ms) {
  if (ms <= 0) return;
  // Splits the time into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into ts, so the next round sleeps only
  // for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void tuneSocket(int fd) {
  // Sends small writes such as replies at once instead of holding them back to be merged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // With 0 the kernel keeps its own buffer sizes.
  if (g_options.socket_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &g_options.socket_buffer, sizeof g_options.socket_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g_options.socket_buffer, sizeof g_options.socket_buffer);
  }
  // A client that stops reading must not hold a session forever.
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS connection over a connected socket.
class Conn {
 public:
  // Takes ownership of the socket: the destructor closes it, also after a failed handshake. The
  // Tls object must outlive the connection.
  Conn(Tls& tls, int fd) : tls_(tls) {
    net_.fd = fd;
    mbedtls_ssl_init(&ssl_);
  }
  // Sends no close_notify. Destroying a connection without calling closeNotify() first is how the
  // bare TCP close of --cut-data and --no-close-notify comes about.
  ~Conn() {
    mbedtls_ssl_free(&ssl_);
    if (net_.fd >= 0) ::close(net_.fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool handshake(std::string& why) {
    // Runs for control and data connections alike, so a session with one transfer pauses twice.
    sleepMs(g_options.handshake_delay_ms);
    int ret = mbedtls_ssl_setup(&ssl_, &tls_.conf);
    if (ret != 0) {
      why = tlsError(ret);
      return false;
    }
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, mbedtls_net_recv_timeout);
    // A blocking socket gives WANT_WRITE only when its send time-out ran out.
    while ((ret = mbedtls_ssl_handshake(&ssl_)) != 0) {
      // WANT_READ comes from a wait that a signal interrupted, so the handshake goes on. A read
      // time-out is a different error and ends it.
      if (ret != MBEDTLS_ERR_SSL_WANT_READ) {
        why = tlsError(ret);
        return false;
      }
    }
    return true;
  }

  // Writes everything, in records of at most `record` bytes.
  bool writeAll(const char* data, std::size_t length, std::size_t record) {
    while (length > 0) {
      // 40000 bytes with a record size of 16384 go out as 16384, 16384 and 7232.
      const std::size_t chunk = std::min(length, record);
      int ret = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data), chunk);
      if (ret <= 0) return false;
      // The library may take less than it was offered, for example when a smaller fragment length
      // was negotiated, so the position moves by what was really written.
      data += ret;
      length -= static_cast<std::size_t>(ret);
    }
    return true;
  }
  bool writeAll(const std::string& text) { return writeAll(text.data(), text.size(), 16384); }

  // Bytes read, 0 at the end (close_notify or TCP close), -1 on error or time-out.
  int read(char* buffer, std::size_t size) {
    int ret = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buffer), size);
    if (ret > 0) return ret;
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    return -1;
  }

  // The result is ignored because the peer may already have gone.
  void closeNotify() { mbedtls_ssl_close_notify(&ssl_); }
  // Sends a HelloRequest; the handshake runs within later reads.
  bool requestRenegotiation() {
    int ret = mbedtls_ssl_renegotiate(&ssl_);
    return ret == 0 || ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE;
  }
  // Reads until the peer's close_notify or close; false on time-out, error,
  // or a client that keeps sending instead.
  bool awaitPeerClose() {
    char buffer[512];
    // The limit of 64 KiB, or 128 full buffers, ends the loop even when data never stops coming.
    for (std::size_t total = 0; total < 64 * 1024;) {
      int n = read(buffer, sizeof buffer);
      if (n == 0) return true;
      if (n < 0) return false;
      total += static_cast<std::size_t>(n);
    }
    return false;
  }
  // The master secret of the current session, or null when there is none. A resumed TLS 1.2
  // session keeps the secret of the original one whether it came from the cache or a ticket, so
  // comparing secrets detects both kinds of resumption.
  const unsigned char* master() const { return ssl_.session != nullptr ? ssl_.session->master : nullptr; }
  // Whether the peer has sent something not read yet.
  bool pending() const {
    // Bytes that are already decrypted no longer show up on the socket, so poll() alone would miss
    // them.
    if (mbedtls_ssl_get_bytes_avail(&ssl_) > 0) return true;
    pollfd pfd{net_.fd, POLLIN, 0};
    // The zero time-out makes this a look without waiting. A connection closed by the peer also
    // counts as ready.
    return ::poll(&pfd, 1, 0) == 1;
  }
  int fd() const { return net_.fd; }

 private:
  Tls& tls_;
  mbedtls_net_context net_{};
  mbedtls_ssl_context ssl_;
};

// ---- paths -----------------------------------------------------------

// The path inside the served folder, "/"-rooted and without "." and ".."
// (which stop at the root); the real path must stay below the root too.
std::string virtualPath(const std::string& arg) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Using <= handles the part after the last slash as well, and an empty argument gives one empty
  // part and so "/".
  while (start <= arg.size()) {
    std::size_t slash = arg.find('/', start);
    if (slash == std::string::npos) slash = arg.size();
    std::string part = arg.substr(start, slash - start);
    // "/a/../../b//c/." becomes "/b/c": the first ".." removes "a", the second finds nothing to
    // remove, and the empty part and the "." are dropped.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The local path for a virtual one, or empty when it leads outside the root.
std::string localPath(const std::string& virt) {
  std::string joined = g_options.root + (virt == "/" ? "" : virt);
  char resolved[PATH_MAX];
  // realpath also fails for a path that does not exist, so callers see a missing file and one
  // outside the root in the same way.
  if (::realpath(joined.c_str(), resolved) == nullptr) return {};
  std::string real = resolved;
  // The slash added to the root matters: without it "/srv/files2" would pass as lying below
  // "/srv/files".
  if (real != g_root_real && real.rfind(g_root_real + "/", 0) != 0) return {};
  return real;
}

// Gives the time in UTC, as MLSD expects: time 0 becomes "19700101000000".
std::string modifyFact(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  ::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return text;
}

// Shows the year in place of a time of day, whatever the file's age: time 0 becomes "Jan 01 1970".
std::string lsDate(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  ::strftime(text, sizeof text, "%b %d %Y", &parts);
  return text;
}

// One listing line per entry, in the form the control connection chose.
bool listing(const std::string& dir, bool mlsd, std::string& out) {
  // Returns false only when the folder cannot be opened; an empty folder succeeds and adds no
  // lines.
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(handle);
  // readdir gives no fixed order, so sorting makes the listing the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat info{};
    // lstat describes a link itself, not its target. An entry that vanished since the folder was
    // read is left out.
    if (::lstat((dir + "/" + name).c_str(), &info) != 0) continue;
    const auto size = static_cast<unsigned long long>(info.st_size);
    if (mlsd) {
      const char* type = S_ISREG(info.st_mode)   ? "file"
                         : S_ISDIR(info.st_mode) ? "dir"
                         : S_ISLNK(info.st_mode) ? "OS.unix=slink"
                                                 : "OS.unix=special";
      char facts[160];
      // The single space after the last semicolon ends the facts, and all that follows is the
      // name, spaces included: "type=file;size=5;modify=19700101000000; a b.txt".
      std::snprintf(facts, sizeof facts, "type=%s;size=%llu;modify=%s; ", type, size,
                    modifyFact(info.st_mtime).c_str());
      out += facts + name + "\r\n";
    } else {
      // Devices fall through to 's' together with sockets.
      const char kind = S_ISREG(info.st_mode)   ? '-'
                        : S_ISDIR(info.st_mode) ? 'd'
                        : S_ISLNK(info.st_mode) ? 'l'
                        : S_ISFIFO(info.st_mode) ? 'p'
                                                 : 's';
      char head[160];
      // Permissions, link count, owner and group are fixed text; only the kind, size, date and
      // name come from the file.
      std::snprintf(head, sizeof head, "%crw-r--r--    1 0        0        %12llu %s ", kind, size,
                    lsDate(info.st_mtime).c_str());
      std::string line = head + name;
      if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        // readlink does not end its text with a zero, so the length it returns is used. If it
        // fails, the line simply has no arrow.
        ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        if (n >= 0) line += " -> " + std::string(target, static_cast<std::size_t>(n));
      }
      out += line + "\r\n";
    }
  }
  return true;
}

// ---- the session -----------------------------------------------------

class Session {
 public:
  Session(Tls& tls, int fd) : tls_(tls), control_(tls, fd) {}
  // Closes only the passive listener. The control socket belongs to control_, which closes it
  // itself.
  ~Session() { closeListener(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves one client from handshake to goodbye. Commands are read and dispatched one after
  // another, and a false from either step ends the loop.
  void run() {
    std::string why;
    if (!control_.handshake(why)) {
      logLine("# control handshake failed: %s", why.c_str());
      return;
    }
    // Kept so that openData() can tell whether a data connection resumed this session.
    if (const unsigned char* m = control_.master()) std::memcpy(master_, m, sizeof master_);
    if (!reply("220 Ready")) return;
    std::string line;
    while (readLine(line)) {
      // A renegotiation gives the control connection a new session, which
      // data connections then resume.
      const unsigned char* m = control_.master();
      if (m != nullptr && std::memcmp(master_, m, sizeof master_) != 0) {
        std::memcpy(master_, m, sizeof master_);
        logLine("# control connection renegotiated");
      }
      if (!dispatch(line)) break;
    }
    control_.closeNotify();
  }

 private:
  // False means the control connection can no longer be written. Handlers pass the result up
  // through dispatch(), so a failed reply ends the session.
  bool reply(const std::string& text) { return control_.writeAll(text + "\r\n"); }

  // The next command line, without its CR LF; false once the client is gone.
  bool readLine(std::string& line) {
    while (true) {
      // One read can bring several commands. Those after the first line stay in buffer_ for the
      // next calls, so the buffer is searched before the socket is read.
      std::size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Reached only when the buffer holds no complete line.
      if (buffer_.size() > kMaxCommandLine) {
        reply("500 Command line too long");
        return false;
      }
      char chunk[2048];
      int n = control_.read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Returns whether the session goes on. A refused or unknown command still returns true as long
  // as its reply could be sent.
  bool dispatch(const std::string& line) {
    std::size_t space = line.find(' ');
    // Without a space, find gives npos and substr takes the whole line as the verb.
    std::string verb = line.substr(0, space);
    // Splits at the first space only, so file names may contain spaces.
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The password is kept out of the log.
    logLine("%s", verb == "PASS" ? "PASS ****" : line.c_str());

    if (verb == "QUIT") {
      reply("221 Goodbye");
      return false;
    }
    if (verb == "USER") {
      user_ = arg;
      // A new USER drops an earlier login until PASS succeeds again.
      logged_in_ = false;
      return reply("331 Password required");
    }
    if (verb == "PASS") {
      logged_in_ = user_ == g_options.user && arg == g_options.password;
      if (!reply(logged_in_ ? "230 Logged in" : "530 Login incorrect")) return false;
      if (logged_in_ && g_options.renegotiate) {
        logLine("# renegotiation requested");
        // Sent after the 230 reply. The client's answer is handled inside the reads of readLine(),
        // and run() notices the new master secret afterwards.
        return control_.requestRenegotiation();
      }
      return true;
    }
    if (verb == "FEAT") {
      std::string text = "211-Features:\r\n";
      if (g_options.mlsd) text += " MLST type*;size*;modify*;\r\n";
      if (g_options.pret) text += " PRET\r\n";
      text += " PBSZ\r\n PROT\r\n EPSV\r\n PASV\r\n211 End";
      return reply(text);
    }
    // This command and the next three are answered before login as well.
    if (verb == "NOOP") return reply("200 OK");
    if (verb == "SYST") return reply("215 UNIX Type: L8");
    if (verb == "PBSZ") return reply("200 PBSZ=0");
    if (verb == "PROT") {
      // Any other level clears the flag, so it also undoes an earlier PROT P, and openData() then
      // refuses transfers.
      prot_p_ = arg == "P" || arg == "p";
      return reply(prot_p_ ? "200 Protection set to Private" : "536 Only P is supported");
    }
    // Everything below this line needs a login.
    if (!logged_in_) return reply("530 Please login with USER and PASS");
    // A fixed answer, as there is no command to change the folder; paths are taken from the root.
    if (verb == "PWD") return reply("257 \"/\" is the current directory");
    if (verb == "TYPE") return reply("200 Type set");
    if (verb == "PRET" && g_options.pret) return reply("200 Ready");
    if (verb == "EPSV" || verb == "PASV") return passive(verb == "EPSV");
    if (verb == "MLSD" && g_options.mlsd) return list(arg, true);
    if (verb == "LIST") return list(arg, false);
    if (verb == "RETR") return retrieve(arg);
    // Also the answer to MLSD and PRET when the options switch them off.
    return reply("502 Command not implemented");
  }

  void closeListener() {
    if (listener_ >= 0) ::close(listener_);
    // The -1 makes repeated calls harmless and tells openData() that no passive command is in
    // effect.
    listener_ = -1;
  }

  // Opens a listener for the next data connection and announces it. Nothing is accepted here;
  // openData() does that once a transfer command arrives.
  bool passive(bool extended) {
    // A second passive command replaces the port of the first.
    closeListener();
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // The listener binds to the address on which the client reached the control connection, so
    // both use the same address family.
    if (::getsockname(control_.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return reply("425 Cannot open data connection");
    }
    // The 227 reply has room for four address bytes only, so it cannot carry an IPv6 address.
    if (!extended && local.ss_family != AF_INET) return reply("522 Use EPSV");
    int port = 0;
    // Without a range both ends are 0 and the loop runs once, asking the kernel for a free port.
    // With 5000-5002 it tries up to three ports and stops at the first that can be bound.
    const int first = g_options.pasv_min > 0 ? g_options.pasv_min : 0;
    const int last = g_options.pasv_min > 0 ? g_options.pasv_max : 0;
    for (int candidate = first; candidate <= last && listener_ < 0; ++candidate) {
      int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (local.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(static_cast<uint16_t>(candidate));
      } else {
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(static_cast<uint16_t>(candidate));
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 && ::listen(fd, 1) == 0) {
        listener_ = fd;
      } else {
        ::close(fd);
      }
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (listener_ < 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
      closeListener();
      return reply("425 Cannot open data connection");
    }
    // Read back from the socket, because a candidate of 0 does not say which port the kernel
    // chose.
    port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    char text[128];
    if (extended) {
      // Carries only the port; the client connects to the address it already uses for the control
      // connection.
      std::snprintf(text, sizeof text, "229 Entering Extended Passive Mode (|||%d|)", port);
      return reply(text);
    }
    in_addr address = reinterpret_cast<sockaddr_in*>(&local)->sin_addr;
    // Changes only the address that is announced, not the one the listener is bound to.
    if (!g_options.pasv_host.empty()) inet_pton(AF_INET, g_options.pasv_host.c_str(), &address);
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    // The port is sent as two bytes: 50000 becomes 195,80, since 195 * 256 + 80 = 50000.
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", b[0], b[1], b[2], b[3],
                  port >> 8, port & 255);
    return reply(text);
  }

  // Accepts the data connection announced last and completes its handshake,
  // which must resume the control connection's session. Replies on failure.
  std::unique_ptr<Conn> openData(bool& ok) {
    // Reports whether the control connection still works, not whether the data connection opened.
    // A null result with ok true means the client was told of the refusal and the session goes on.
    ok = true;
    if (listener_ < 0) {
      ok = reply("425 Use PASV or EPSV first");
      return nullptr;
    }
    if (!prot_p_) {
      ok = reply("521 Data connections must be protected (PROT P)");
      return nullptr;
    }
    pollfd pfd{listener_, POLLIN, 0};
    int fd = -1;
    // Waiting with poll() first keeps accept4 from blocking without limit when the client never
    // connects.
    if (::poll(&pfd, 1, kIoTimeoutMs) == 1) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener goes after a single attempt, successful or not, so each transfer needs its own
    // PASV or EPSV.
    closeListener();
    if (fd < 0) {
      ok = reply("425 Cannot open data connection");
      return nullptr;
    }
    tuneSocket(fd);
    // From here the connection owns the socket, so the early returns below close it.
    auto data = std::make_unique<Conn>(tls_, fd);
    std::string why;
    if (!data->handshake(why)) {
      logLine("# data handshake failed: %s", why.c_str());
      ok = reply("425 TLS handshake on the data connection failed");
      return nullptr;
    }
    const unsigned char* m = data->master();
    // A full handshake produces a new master secret, so equal secrets mean that the control
    // connection's session was resumed.
    const bool resumed = m != nullptr && std::memcmp(m, master_, sizeof master_) == 0;
    logLine("# data connection: %s", resumed ? "resumed" : "full handshake");
    // With --no-require-reuse a full handshake is only logged.
    if (!resumed && g_options.require_reuse) {
      data->closeNotify();
      ok = reply("522 Data connection must resume the control connection's TLS session");
      return nullptr;
    }
    return data;
  }

  // Ends the data connection the configured way, then the final reply.
  bool finishData(std::unique_ptr<Conn> data, bool cut) {
    // A cut transfer skips both the notification and the wait, which leaves the bare TCP close.
    if (!cut && g_options.close_notify) data->closeNotify();
    if (!cut && g_options.await_close_notify && !data->awaitPeerClose()) {
      logLine("# no close_notify from the client");
    }
    // The socket is closed before the reply goes out, so the end of the data does not wait for the
    // 226 to be written.
    data.reset();
    return reply("226 Transfer complete");
  }

  bool list(const std::string& arg, bool mlsd) {
    std::string path = arg;
    // LIST options such as "-a" are not paths.
    if (!mlsd && !path.empty() && path[0] == '-') path.clear();
    const std::string local = localPath(virtualPath(path));
    struct stat info{};
    std::string text;
    // The listing is built in memory before the 150, so a folder that cannot be read is refused
    // with 550 and no data connection is accepted.
    if (local.empty() || ::stat(local.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        !listing(local, mlsd, text)) {
      // A refused command uses up the passive port too, and the client must ask for a new one.
      closeListener();
      return reply("550 Failed to open directory");
    }
    // Goes out before the connection is accepted, so a refusal by openData() arrives as the final
    // reply after the 150.
    if (!reply("150 Here comes the listing")) return false;
    bool ok = true;
    auto data = openData(ok);
    // openData() has already sent its refusal, so there is nothing to add here.
    if (!data) return ok;
    if (!data->writeAll(text.data(), text.size(), g_options.record)) {
      data.reset();
      return reply("426 Connection closed; transfer aborted");
    }
    return finishData(std::move(data), false);
  }

  bool retrieve(const std::string& arg) {
    // The virtual path is kept beside the local one because --short and --cut-data name files by
    // it.
    const std::string virt = virtualPath(arg);
    const std::string local = localPath(virt);
    // Non-blocking open: a FIFO must not stall the session.
    int fd = local.empty() ? -1 : ::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info{};
    // The check uses the open descriptor rather than the path, so it covers the very file that
    // will be read. Folders, FIFOs and devices are refused.
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      closeListener();
      return reply("550 Failed to open file");
    }
    // The size is taken once, so bytes appended during the transfer are not sent.
    unsigned long long left = static_cast<unsigned long long>(info.st_size);
    if (auto it = g_options.short_by.find(virt); it != g_options.short_by.end()) {
      // For a file of 1000 bytes, a count of 100 leaves 900 and a count of 2000 leaves 0 instead
      // of wrapping round.
      left = it->second >= left ? 0 : left - it->second;
    }
    bool cut = false;
    // Applied after the shortening and only when it really stops the file early: with 1000 bytes
    // left, 300 cuts the transfer, while 1000 lets it end normally.
    if (auto it = g_options.cut_at.find(virt); it != g_options.cut_at.end() && it->second < left) {
      left = it->second;
      cut = true;
    }
    if (!reply("150 Opening BINARY mode data connection")) {
      ::close(fd);
      return false;
    }
    bool ok = true;
    auto data = openData(ok);
    if (!data) {
      ::close(fd);
      return ok;
    }
    // This is only the size of one file read; writeAll() splits each block into records of the
    // configured size.
    std::vector<char> buffer(64 * 1024);
    bool sent = true;
    while (left > 0 && sent) {
      // A command may already sit in buffer_, read together with the RETR, or still wait on the
      // connection, so both places are checked. It is not consumed here and gets its own reply
      // after the 226.
      if (g_options.command_ends_transfer && (!buffer_.empty() || control_.pending())) {
        // Taken as the end of the transfer, which is then reported complete.
        logLine("# command during the data: %s ends early", virt.c_str());
        break;
      }
      // The minimum keeps the read from going past the shortened or cut length.
      ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<unsigned long long>(left, buffer.size())));
      if (n <= 0) break;
      sent = data->writeAll(buffer.data(), static_cast<std::size_t>(n), g_options.record);
      left -= static_cast<unsigned long long>(n);
    }
    ::close(fd);
    // The client closed or stalled the data connection. The control connection may still work, so
    // the session tries to go on with a 426.
    if (!sent) {
      data.reset();
      return reply("426 Connection closed; transfer aborted");
    }
    if (cut) logLine("# cut %s", virt.c_str());
    return finishData(std::move(data), cut);
  }

  Tls& tls_;
  Conn control_;
  // The control connection's master secret as last seen by run().
  unsigned char master_[48] = {};
  // Bytes received on the control connection but not yet handed out as a command line.
  std::string buffer_;
  std::string user_;
  bool logged_in_ = false;
  bool prot_p_ = false;
  // The passive socket that waits for the next transfer, or -1.
  int listener_ = -1;
};

// Returns a listening socket, or -1 when any step fails. Only the first address found is tried.
int listenOn(const std::string& host, int port) {
  addrinfo hints{};
  // The host must be a numeric address, so no name lookup takes place.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Allows a restart on the same port while old connections to it are still in their closing wait.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd >= 0 && (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0)) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Gives the port actually in use, which matters when port 0 let the kernel choose.
int boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

}  // namespace

// Sets everything up once, then forks a process for each control connection. Wrong arguments exit
// with 2, other failures with 1.
int main(int argc, char** argv) {
  if (!parseArgs(argc, argv)) {
    usage();
    return 2;
  }
  // The kernel sends SIGTERM when the parent dies. Ignoring SIGPIPE below makes a write to a
  // closed connection return an error instead of ending the process.
  if (g_options.exit_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  // Sessions are reaped by the kernel.
  ::signal(SIGCHLD, SIG_IGN);
  char resolved[PATH_MAX];
  if (::realpath(g_options.root.c_str(), resolved) == nullptr) {
    std::fprintf(stderr, "root %s: %s\n", g_options.root.c_str(), std::strerror(errno));
    return 1;
  }
  g_root_real = resolved;
  Tls tls;
  // Done before any fork, so the sessions inherit the loaded certificate and key.
  if (!setupTls(tls)) return 1;
  const int listener = listenOn(g_options.host, g_options.port);
  if (listener < 0) {
    std::fprintf(stderr, "listen on %s:%d: %s\n", g_options.host.c_str(), g_options.port, std::strerror(errno));
    return 1;
  }
  // Printed only once the socket listens, so whoever reads the line can connect at once. The flush
  // is needed because output to a pipe is buffered, and leftover text would be copied into every
  // forked session.
  std::printf("PORT %d\n", boundPort(listener));
  std::fflush(stdout);
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early says nothing about the listener, so the
      // loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // The client is still waiting in the queue, so accept4 would fail again at once; the pause
        // prevents a busy loop until descriptors are free.
        sleepMs(100);
        continue;
      }
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      return 1;
    }
    // The parent closes its copy of the socket in every case. When fork fails, that drops the
    // client and the server goes on.
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(listener);
      // The sessions must not share the random stream they inherited.
      const pid_t self = ::getpid();
      // The process id goes in as extra input beside fresh entropy, so it differs between sessions
      // running at the same time.
      mbedtls_ctr_drbg_reseed(&tls.drbg, reinterpret_cast<const unsigned char*>(&self), sizeof self);
      tuneSocket(fd);
      {
        // The inner block makes the destructors run and close the sockets before _exit, which
        // would skip them.
        Session session(tls, fd);
        session.run();
      }
      std::fflush(nullptr);
      ::_exit(0);
    }
    ::close(fd);
  }
}
