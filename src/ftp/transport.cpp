// Sockets and OpenSSL live here and nowhere else in the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/strings.h"
#include "ftp/errors.h"
#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {
namespace {

// Lets a unique_ptr own the context, so the early error returns in makeTlsContext release it
// without any cleanup code.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
// Same ownership rule for a connection. SSL_free also releases the BIO that start() hands over
// with SSL_set_bio, so the BIO has no separate owner.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Every queued OpenSSL error as "reason; reason", queue left empty.
std::string drainErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry of the calling thread's queue and returns 0 when it is
  // empty, which ends the loop. An empty result therefore means nothing was queued, and tlsError
  // relies on that.
  while (const unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    if (const char* reason = ERR_reason_error_string(code)) {
      text += reason;
    } else {
      // Codes without a registered reason still yield text, so a queued error cannot be mistaken
      // for an empty queue.
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text += buffer;
    }
  }
  return text;
}

// The host text without brackets and a trailing zone, if it is an IP literal.
std::optional<std::string> ipLiteral(const std::string& name) {
  std::string host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return host;
  // inet_pton does not accept a zone. Without a '%', find returns npos and substr keeps the whole
  // text.
  const std::string without_zone = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, without_zone.c_str(), buffer) == 1) return without_zone;
  return std::nullopt;
}

// A BIO over a non-blocking socket: send(2) with MSG_NOSIGNAL, so a peer that
// went away gives EPIPE instead of killing the process, and a record tracker
// that tells a clean TCP close from a truncated record.
struct SocketBioState {
  // Borrowed: the TlsStream destructor closes it, while the BIO methods only use it.
  int fd = -1;
  // Set once recv reports the peer's FIN. It lets readSome and tlsError tell a closed connection
  // from a failed one.
  bool eof = false;
  // The errno of the latest failed send or recv, kept because errno itself may have changed by the
  // time OpenSSL returns and tlsError builds its message.
  int last_errno = 0;
  RecordTracker tracker;
};

SocketBioState* bioState(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

// Returns 1 with a byte count, or 0. A 0 with the retry flag surfaces from OpenSSL as
// SSL_ERROR_WANT_WRITE; without the flag it is a hard failure, which tlsError explains through
// last_errno.
int bioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
  SocketBioState* state = bioState(bio);
  // Flags left from an earlier call would make a hard failure look like a retry.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(state->fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  state->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int bioRead(BIO* bio, char* data, size_t length, size_t* read_bytes) {
  SocketBioState* state = bioState(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(state->fd, data, length, 0);
  if (n > 0) {
    // The tracker must see the raw bytes exactly once and in arrival order, before OpenSSL
    // decrypts them; skipping any would shift its idea of where records end.
    state->tracker.consume(std::span<const char>(data, static_cast<size_t>(n)));
    *read_bytes = static_cast<size_t>(n);
    return 1;
  }
  // End of stream sets no retry flag, so OpenSSL treats it as a failure and readSome decides
  // whether the close was harmless.
  if (n == 0) {
    state->eof = true;
    return 0;
  }
  state->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return 0;
}

// OpenSSL flushes the BIO during a handshake and fails if that does not return a positive value.
// Nothing is buffered here, so success is immediate. Commands without a case answer 0.
long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return bioState(bio)->eof ? 1 : 0;
    default: return 0;
  }
}

BIO_METHOD* socketBioMethod() {
  // Built on first use and kept for the life of the process, because every BIO made from it refers
  // to it. The static initialiser makes concurrent first calls safe.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nozzlefetch socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

base::Error sysError(std::string_view prefix, int errnum) {
  return base::Error::wrap(prefix, base::errnoError(errnum));
}

}  // namespace

class TlsContext {
 public:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::string server_name;
  std::optional<std::string> ip;  // set when the server name is an IP literal
  bool verify = true;
};

struct TlsStream::State {
  // Members are destroyed in reverse order, so ssl goes first. Swapping the two would leave the
  // BIO pointing at a destroyed state while SSL_free runs.
  SocketBioState bio;  // outlives ssl, whose BIO points here
  std::unique_ptr<SSL, SslFree> ssl;
  // TCP is established; this says nothing about the TLS handshake.
  bool connected = false;
  // Set after an error OpenSSL cannot continue from, and also after a TCP close without
  // close_notify. shutdownNoWait then sends nothing.
  bool fatal = false;
  bool shut_down = false;
};

// A zero or negative timeout leaves at_ empty, which is how an unlimited deadline is represented.
Deadline Deadline::after(std::chrono::nanoseconds timeout) {
  Deadline deadline;
  if (timeout.count() > 0) {
    const Clock::time_point now = Clock::now();
    // A huge timeout saturates instead of overflowing the clock's range.
    const auto room = Clock::time_point::max() - now;
    deadline.at_ = timeout >= room ? Clock::time_point::max()
                                   : now + std::chrono::duration_cast<Clock::duration>(timeout);
    deadline.timeout_ = timeout;
  }
  return deadline;
}

// Zero means only that the deadline has passed; waitFor depends on this. With 0.4 ms left the
// result is 1, where truncation would give 0 and report a timeout too early. The cap of one day,
// 86,400,000 ms, keeps the value within an int.
int Deadline::pollMillis() const {
  if (!at_) return -1;
  const auto left = *at_ - Clock::now();
  if (left.count() <= 0) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(millis, 24LL * 3600 * 1000));
}

base::Result<std::unique_ptr<Waker>> Waker::make() {
  // Non-blocking, so wake() cannot stall its caller even if the counter is full.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return sysError("create wake descriptor", errno);
  return std::unique_ptr<Waker>(new Waker(fd));
}

Waker::~Waker() { ::close(fd_); }

void Waker::wake() {
  // The flag is set before the descriptor becomes readable, so a waiter roused by the write
  // already finds it set. The release store pairs with the acquire load in woken().
  woken_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // The result can be ignored: the write would block only with the counter at its limit, and then
  // the descriptor is readable already. waitFor polls without reading the counter back, so later
  // waits return at once too.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

SocketAddress SocketAddress::withPort(uint16_t port) const {
  SocketAddress copy = *this;
  // storage is a plain byte array with no alignment guarantee for socket structures, so the
  // address is copied into a real sockaddr_storage, edited there and copied back.
  sockaddr_storage storage_copy;
  std::memcpy(&storage_copy, copy.storage.data(), sizeof storage_copy);
  if (storage_copy.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage_copy)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage_copy)->sin6_port = htons(port);
  }
  std::memcpy(copy.storage.data(), &storage_copy, sizeof storage_copy);
  return copy;
}

std::string SocketAddress::toString() const {
  sockaddr_storage ss;
  std::memcpy(&ss, storage.data(), sizeof ss);
  // Stays "?" if inet_ntop cannot format the address.
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::format("%s:%u", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  // A link-local address means nothing without its interface.
  std::string zone;
  // An interface that no longer has a name falls back to its number, as in "[fe80::1%3]:990".
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE];
    zone = if_indextoname(in6->sin6_scope_id, name) != nullptr
               ? "%" + base::visible(name)
               : base::format("%%%u", static_cast<unsigned>(in6->sin6_scope_id));
  }
  return base::format("[%s%s]:%u", host, zone.c_str(), ntohs(in6->sin6_port));
}

// "[::1]:990" has its closing bracket at index 4, so three characters from index 1 give "::1".
// Unbracketed text is cut at its last colon, and text without a colon is returned whole.
std::string hostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

base::Result<std::vector<SocketAddress>> resolve(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Error("address " + base::quote(address) + ": missing port");
  const std::string host = hostOf(address);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  // Both address families are asked for. Fixing the socket type below keeps getaddrinfo from
  // repeating each address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Error(base::format("lookup %s: %s", base::visible(host).c_str(), gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
    SocketAddress entry;
    // Bounded by the storage size, so the copy cannot run past the array.
    entry.length = static_cast<uint32_t>(std::min<std::size_t>(info->ai_addrlen, entry.storage.size()));
    std::memcpy(entry.storage.data(), info->ai_addr, entry.length);
    addresses.push_back(entry);
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) return base::Error("lookup " + base::visible(host) + ": no addresses");
  return addresses;
}

// Works as a small state machine that may stop at any byte and resume in the next call. A header
// of 17 03 03 01 02 announces 0x0102 = 258 payload bytes. If 100 bytes arrive first, 5 fill the
// header and 95 are payload, leaving 163; once those arrive, header_filled_ returns to 0 and
// atBoundary() is true.
void RecordTracker::consume(std::span<const char> bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (header_filled_ < header_.size()) {
      header_[header_filled_++] = static_cast<unsigned char>(bytes[pos++]);
      if (header_filled_ == header_.size()) {
        // The last two header bytes hold the payload length, high byte first. The cast to unsigned
        // char above matters: a negative char would corrupt the sum.
        remaining_ = (static_cast<std::size_t>(header_[3]) << 8) | header_[4];
        // An empty record ends with its header. Without this reset the payload branch would run
        // with nothing remaining.
        if (remaining_ == 0) header_filled_ = 0;
      }
      continue;
    }
    // The header stays marked as full while payload is outstanding, so atBoundary() is false
    // inside the payload as well as inside the header.
    const std::size_t take = std::min(remaining_, bytes.size() - pos);
    remaining_ -= take;
    pos += take;
    if (remaining_ == 0) header_filled_ = 0;
  }
}

base::Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsSettings& settings) {
  auto context = std::make_shared<TlsContext>();
  ERR_clear_error();
  context->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!context->ctx) return base::Error("tls setup: " + drainErrors());
  SSL_CTX* ctx = context->ctx.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Error("tls setup: " + drainErrors());
  }
  // Partial writes let writeSome report what has gone out instead of holding back until the whole
  // buffer is sent. The moving-buffer mode lets a retried write pass the same bytes from a
  // different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One recv may fetch several records, so data can sit inside OpenSSL while the socket looks
  // idle. Wait for readability only after readSome has answered Want::Read.
  SSL_CTX_set_read_ahead(ctx, 1);
  context->verify = !settings.InsecureSkipVerify;
  context->server_name = settings.ServerName;
  context->ip = ipLiteral(settings.ServerName);
  if (context->verify) {
    // Honours OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Error("tls setup: " + drainErrors());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return context;
}

TlsStream::TlsStream(std::shared_ptr<TlsContext> context, std::unique_ptr<State> state,
                     SocketAddress peer)
    : context_(std::move(context)), state_(std::move(state)), peer_(peer) {}

// The body runs before the members are destroyed, so the descriptor is closed while state_ still
// exists. No close_notify is sent here; that takes an earlier shutdownNoWait.
TlsStream::~TlsStream() {
  if (state_->bio.fd >= 0) ::close(state_->bio.fd);
}

int TlsStream::fd() const { return state_->bio.fd; }

base::Result<std::unique_ptr<TlsStream>> TlsStream::start(std::shared_ptr<TlsContext> context,
                                                          const SocketAddress& address) {
  sockaddr_storage ss;
  std::memcpy(&ss, address.storage.data(), sizeof ss);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return sysError("socket", errno);
  auto state = std::make_unique<State>();
  state->bio.fd = fd;
  // From here the stream owns the descriptor, so each error return below closes it.
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(context), std::move(state), address));
  // Small command and handshake segments must not wait for delayed ACKs.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal answer of a non-blocking connect; handshakeStep collects the outcome
  // later.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), address.length) != 0 &&
      errno != EINPROGRESS) {
    return sysError("connect to " + address.toString(), errno);
  }

  const TlsContext& ctx = *stream->context_;
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.ctx.get());
  if (ssl == nullptr) return base::Error("tls setup: " + drainErrors());
  stream->state_->ssl.reset(ssl);
  BIO* bio = BIO_new(socketBioMethod());
  if (bio == nullptr) return base::Error("tls setup: " + drainErrors());
  BIO_set_data(bio, &stream->state_->bio);
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Ownership of the BIO passes to ssl. Using one BIO for both directions still counts as a single
  // reference.
  SSL_set_bio(ssl, bio, bio);
  // The server name extension carries DNS names only, so an IP literal is not sent.
  if (!ctx.ip && !ctx.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, ctx.server_name.c_str());
  }
  if (ctx.verify) {
    // The library's own name checks: IP SANs for literals, DNS names otherwise.
    const int ok = ctx.ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ctx.ip->c_str())
                          : SSL_set1_host(ssl, ctx.server_name.c_str());
    if (ok != 1) return base::Error("tls setup: invalid server name " + base::quote(ctx.server_name));
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  return stream;
}

void TlsStream::offerSessionOf(const TlsStream& other) {
  // Returns a counted reference, released below once the copy exists. Without a session the new
  // connection simply does a full handshake.
  SSL_SESSION* shared = SSL_get1_session(other.state_->ssl.get());
  if (shared == nullptr) return;
  // A copy: under TLS 1.2 a resumed connection keeps the very session it was
  // given, and a fatal error there (a server that closes without
  // close_notify) marks that session unusable, the control connection's too
  // when shared; servers that require reuse then refuse every later
  // data connection.
  SSL_SESSION* session = SSL_SESSION_dup(shared);
  SSL_SESSION_free(shared);
  if (session == nullptr) return;
  // SSL_set_session takes its own reference, so ours is dropped straight after.
  SSL_set_session(state_->ssl.get(), session);
  SSL_SESSION_free(session);
  // Offer the key share of the group this server chose on `other` first: a
  // server that accepts only another group than our default (vsftpd pins
  // P-256) would otherwise answer every data handshake with a
  // HelloRetryRequest, one more round trip per file.
  const int chosen = SSL_get_negotiated_group(other.state_->ssl.get());
  if (chosen <= 0) return;
  // Moves the chosen group to the front without duplicates. If it is P-256, the list becomes
  // P-256, X25519, P-384, P-521 and count is 4. If it is none of the four defaults, all five
  // entries stay. Compacting in place is fine because count never exceeds i.
  int groups[] = {chosen, NID_X25519, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};
  std::size_t count = 1;
  for (std::size_t i = 1; i < std::size(groups); ++i) {
    if (groups[i] != chosen) groups[count++] = groups[i];
  }
  SSL_set1_groups(state_->ssl.get(), groups, count);
}

// Turns a failed OpenSSL call into one error. With nothing queued, a closed connection or a saved
// errno gives the message. Otherwise the queued reasons are used, with any verification failure
// appended and its code attached so that certificateProblem can classify it.
base::Error TlsStream::tlsError(std::string_view prefix, int ret) {
  SSL* ssl = state_->ssl.get();
  // Must come before drainErrors, because SSL_get_error itself looks at the error queue.
  const int code = SSL_get_error(ssl, ret);
  std::string text = drainErrors();
  if (code == SSL_ERROR_SYSCALL && text.empty()) {
    if (state_->bio.eof) return base::Error(std::string(prefix) + ": connection closed by server");
    if (state_->bio.last_errno != 0) return sysError(prefix, state_->bio.last_errno);
  }
  const long verify = SSL_get_verify_result(ssl);
  std::error_code verifyCode;
  // With verification off, a bad result is not the cause of the failure and is left out.
  if (verify != X509_V_OK && context_->verify) {
    text += base::format(" (%s)", X509_verify_cert_error_string(verify));
    verifyCode = std::error_code(static_cast<int>(verify), certificateCategory());
  }
  if (text.empty()) text = base::format("tls error %d", code);
  return base::Error(std::string(prefix) + ": " + text, verifyCode);
}

base::Result<Want> TlsStream::handshakeStep() {
  State& s = *state_;
  if (!s.connected) {
    pollfd pfd{s.bio.fd, POLLOUT, 0};
    // A zero timeout only asks. Not yet writable means the TCP connect is still under way.
    if (::poll(&pfd, 1, 0) == 0) return Want::Write;
    // Writable means the connect has ended, not that it succeeded; SO_ERROR holds the result.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(s.bio.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return sysError("connect to " + peer_.toString(), error);
    s.connected = true;
  }
  // SSL_get_error consults the thread's queue, so a stale entry from another connection could turn
  // a plain "want read" into a fatal error. The read and write steps clear it for the same reason.
  ERR_clear_error();
  const int ret = SSL_connect(s.ssl.get());
  if (ret == 1) return Want::Nothing;
  switch (SSL_get_error(s.ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ: return Want::Read;
    case SSL_ERROR_WANT_WRITE: return Want::Write;
    default:
      s.fatal = true;
      return tlsError("tls handshake", ret);
  }
}

base::Result<TlsStream::Progress> TlsStream::readSome(std::span<char> buffer) {
  State& s = *state_;
  ERR_clear_error();
  std::size_t got = 0;
  const int ret = SSL_read_ex(s.ssl.get(), buffer.data(), buffer.size(), &got);
  if (ret == 1) return Progress{got, false, Want::Nothing};
  switch (SSL_get_error(s.ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ: return Progress{0, false, Want::Read};
    // TLS may have to send protocol messages before it can read, and the reverse holds for writes,
    // so callers must wait for the returned direction, not the one they asked for.
    case SSL_ERROR_WANT_WRITE: return Progress{0, false, Want::Write};
    // Not marked fatal: the peer closed properly, and our own close_notify can still be sent.
    case SSL_ERROR_ZERO_RETURN: return Progress{0, true, Want::Nothing, true};
    default:
      break;
  }
  s.fatal = true;
  if (s.bio.eof) {
    // The peer closed TCP without close_notify. Servers commonly do that
    // after the last record; only a record cut in two is lost data.
    ERR_clear_error();
    // close_notify stays false here, so a caller can tell this ending from a proper TLS close.
    if (s.bio.tracker.atBoundary()) return Progress{0, true, Want::Nothing};
    return base::Error("tls read: connection closed inside a record (data truncated)");
  }
  return tlsError("tls read", ret);
}

base::Result<TlsStream::Progress> TlsStream::writeSome(std::string_view data) {
  State& s = *state_;
  ERR_clear_error();
  std::size_t written = 0;
  const int ret = SSL_write_ex(s.ssl.get(), data.data(), data.size(), &written);
  if (ret == 1) return Progress{written, false, Want::Nothing};
  switch (SSL_get_error(s.ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ: return Progress{0, false, Want::Read};
    case SSL_ERROR_WANT_WRITE: return Progress{0, false, Want::Write};
    default:
      s.fatal = true;
      return tlsError("tls write", ret);
  }
}

void TlsStream::shutdownNoWait() {
  State& s = *state_;
  if (s.fatal || s.shut_down || !s.connected) return;
  // Set before the attempt, so a failed send is not repeated.
  s.shut_down = true;
  ERR_clear_error();
  // Queues and sends our close_notify; the peer's is not awaited.
  SSL_shutdown(s.ssl.get());
  ERR_clear_error();
}

// Meaningful only after handshakeStep has returned Want::Nothing.
bool TlsStream::sessionReused() const { return SSL_session_reused(state_->ssl.get()) == 1; }

bool TlsStream::tls13() const { return SSL_version(state_->ssl.get()) == TLS1_3_VERSION; }

bool TlsStream::peerClosesWithin(std::chrono::milliseconds wait, const Waker* waker) const {
  const State& s = *state_;
  if (s.bio.eof || s.fatal) return true;
  // poll ignores negative descriptors, so -1 stands for "no waker" while the array keeps its fixed
  // size.
  std::array<pollfd, 2> fds{pollfd{s.bio.fd, POLLRDHUP, 0}, pollfd{waker != nullptr ? waker->fd() : -1, POLLIN, 0}};
  const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  // Only a full, silent wait gives 0. A FIN, a socket error, a wake-up or a failed poll all count
  // as yes.
  return rc != 0;
}

std::string formatTimeout(std::chrono::nanoseconds timeout) {
  using std::chrono::duration_cast;
  // Anything below a millisecond is cut off. 1500 ms prints "1500ms", 30 s prints "30s" and 90 s
  // prints "90s"; zero prints "0ms" rather than "0s".
  const auto ms = duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms % 1000 != 0 || ms == 0) return base::format("%lldms", static_cast<long long>(ms));
  return base::format("%llds", static_cast<long long>(ms / 1000));
}

base::Status waitFor(std::span<const WaitItem> items, const Deadline& deadline, const Waker* waker,
                     std::string_view what) {
  std::vector<pollfd> fds;
  fds.reserve(items.size() + 1);
  for (const WaitItem& item : items) {
    if (item.want == Want::Nothing) continue;
    fds.push_back({item.stream->fd(), static_cast<short>(item.want == Want::Read ? POLLIN : POLLOUT), 0});
  }
  // Added last, so fds.back() below is the waker whenever there is one.
  if (waker != nullptr) fds.push_back({waker->fd(), POLLIN, 0});
  while (true) {
    // Catches a wake-up from before this call, so cancellation wins over a stream that is already
    // ready.
    if (waker != nullptr && waker->woken()) return base::cancelledError();
    const int rc = ::poll(fds.data(), fds.size(), deadline.pollMillis());
    if (rc < 0) {
      // The next round asks the deadline again, so interruptions do not lengthen the wait.
      if (errno == EINTR) continue;
      return sysError(what, errno);
    }
    // Checked before rc, so a wake-up that coincides with stream activity is still reported as a
    // cancellation.
    if (waker != nullptr && (waker->woken() || fds.back().revents != 0)) {
      return base::cancelledError();
    }
    if (rc > 0) return base::Status::Ok();
    // One poll waits at most a day; a longer timeout is not over yet.
    if (deadline.pollMillis() != 0) continue;
    return base::Error(std::string(what) + " timed out after " + formatTimeout(deadline.timeout()),
                       std::make_error_code(std::errc::timed_out));
  }
}

namespace {

class CertificateCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "certificate verification"; }
  std::string message(int code) const override { return X509_verify_cert_error_string(code); }
};

}  // namespace

const std::error_category& certificateCategory() {
  // Error categories compare by address, so every caller must get this one instance for the
  // comparison in certificateProblem to work.
  static const CertificateCategory category;
  return category;
}

CertificateProblem certificateProblem(const base::Error& error) {
  // Walks from the outermost error through its causes, so context wrapped around a TLS error does
  // not hide it. The first certificate code found decides; a chain without one gives kNone.
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() != certificateCategory()) continue;
    switch (e->code().value()) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return CertificateProblem::kWrongName;
      case X509_V_ERR_CERT_NOT_YET_VALID:
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return CertificateProblem::kOutOfDate;
      default:
        return CertificateProblem::kUntrusted;
    }
  }
  return CertificateProblem::kNone;
}

}  // namespace nozzlefetch::ftp
