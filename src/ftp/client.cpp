// Connecting (TCP, implicit TLS, the greeting), login, and the end of a session.
#include "ftp/client.h"
#include "ftp/client_internal.h"

#include <algorithm>
#include <stop_token>

#include "ftp/connection_internal.h"
#include "ftp/errors.h"

namespace nozzlefetch::ftp {
namespace {

using std::chrono::nanoseconds;

// The first connect never waits longer than this, whatever the timeout.
constexpr nanoseconds kFirstConnectLimit = std::chrono::seconds(30);

// Connects and completes the handshake of `stream` within `deadline`.
base::Status handshake(TlsStream& stream, const Deadline& deadline, const Waker& waker) {
  // Each pass advances the handshake, then waits for what that step asked for. The deadline is a
  // fixed point shared by all passes, so a slow peer cannot extend it by making small progress.
  while (true) {
    auto want = stream.handshakeStep();
    if (!want.ok()) return want.error();
    if (*want == Want::Nothing) return base::Status::Ok();
    const WaitItem item{&stream, *want};
    const base::Status waited =
        waitFor(std::span(&item, 1), deadline, &waker, "connect to " + stream.peer().toString());
    if (!waited.ok()) return waited;
  }
}

}  // namespace

ConnectionImpl::~ConnectionImpl() {
  // Runs before the members are destroyed, so the stream is detached while the connection is still
  // whole.
  if (active_stream_ != nullptr) active_stream_->detach();
}

base::Status ConnectionImpl::readGreeting() {
  // RFC 959 allows "120 ready in nnn minutes" before the 220.
  auto reply = control_.readFinal(control_.replyDeadline());
  if (!reply.ok()) return reply.error();
  if (reply->code != 220) return control_.replyError(*reply);
  return base::Status::Ok();
}

// The order matters: FEAT fills `features_`, which decides whether OPTS is sent and what the
// closing probe is told. The first failure ends the login and leaves earlier commands in effect.
base::Status ConnectionImpl::Login(const std::string& user, const std::string& password) {
  if (base::Status status = control_.usable(); !status.ok()) return status;
  // A line break inside an argument would end the command early and make the server read the rest
  // as another one. Both values are checked before anything is sent.
  if (splitsCommand(user)) return refusedArgument("user name", user);
  if (splitsCommand(password)) return base::Error("password contains a line break or NUL; refusing to send it");
  auto reply = control_.command("USER " + user);
  if (!reply.ok()) return reply.error();
  // A server that needs no password answers USER with 230 at once; PASS is then skipped and that
  // same reply meets the 230 check below.
  if (reply->code == 331) {
    control_.hide(password);
    reply = control_.command("PASS " + password);
    if (!reply.ok()) return reply.error();
  }
  if (reply->code != 230) return control_.replyError(*reply);

  reply = control_.command("FEAT");
  if (!reply.ok()) return reply.error();
  if (reply->code == 211) {
    // After a 500 or 502 nothing is added here.
    for (std::string& feature : parseFeatures(*reply)) features_.insert(std::move(feature));
  } else if (reply->code != 500 && reply->code != 502) {
    // RFC 2389: a server without FEAT simply has no features.
    return control_.replyError(*reply);
  }
  // Binary type: without it a server may convert line ends, and the bytes received would no longer
  // match the listed size.
  reply = control_.command("TYPE I");
  if (!reply.ok()) return reply.error();
  if (reply->code != 200) return control_.replyError(*reply);
  if (hasFeature("UTF8")) {
    reply = control_.command("OPTS UTF8 ON");  // whatever the answer, names are bytes to us
    // Only a failed exchange ends the login here; the reply code is not looked at.
    if (!reply.ok()) return reply.error();
  }
  // RFC 4217 wants PBSZ before PROT. PROT P encrypts the data connections, so a refusal fails the
  // login instead of going on in clear text.
  for (const char* line : {"PBSZ 0", "PROT P"}) {
    reply = control_.command(line);
    if (!reply.ok()) return reply.error();
    if (reply->code != 200) return control_.replyError(*reply);
  }
  return pipelining_.probe(hasFeature("PRET"));
}

base::Status ConnectionImpl::Quit() {
  // Clearing the pointer also keeps the destructor from detaching a stream already abandoned.
  if (active_stream_ != nullptr) {
    active_stream_->abandon();
    active_stream_ = nullptr;
  }
  // A transfer cut short (a quit key during it) still owes its final reply,
  // and with pipelining the reply to the passive command sent with it.
  const int owed = (awaiting_final_ ? 1 : 0) + (pipelining_.aheadOwed() ? 1 : 0);
  // Between 0 and 2 replies: a transfer cut short while a passive command was sent ahead gives 1 +
  // 1 = 2.
  return control_.quit(owed);
}

base::Result<std::unique_ptr<Connection>> Dial(const std::string& address, const TlsSettings& tls,
                                                std::chrono::nanoseconds timeout,
                                                std::stop_token stop) {
  return dialWithKnobs(address, tls, timeout, std::move(stop), DialKnobs{});
}

bool pipeliningOn(const Connection& connection) {
  // The cast gives null for any other Connection implementation, which then counts as not
  // pipelining.
  const auto* impl = dynamic_cast<const ConnectionImpl*>(&connection);
  return impl != nullptr && impl->pipelining();
}

bool earlyCloseOn(const Connection& connection) {
  const auto* impl = dynamic_cast<const ConnectionImpl*>(&connection);
  return impl != nullptr && impl->earlyClose();
}

base::Result<std::unique_ptr<Connection>> dialWithKnobs(const std::string& address,
                                                         const TlsSettings& tls,
                                                         std::chrono::nanoseconds timeout,
                                                         std::stop_token stop, const DialKnobs& knobs) {
  TlsSettings settings = tls;
  // A name set by the caller wins over the host taken from the address.
  if (settings.ServerName.empty()) settings.ServerName = hostOf(address);
  auto context = makeTlsContext(settings);
  if (!context.ok()) return context.error();
  auto waker = Waker::make();
  if (!waker.ok()) return waker.error();
  Waker* waker_ptr = waker->get();
  // Runs at once if the stop was already requested. The registration ends when this function
  // returns, so later stops do not reach the waker through it.
  std::stop_callback on_stop(stop, [waker_ptr] { waker_ptr->wake(); });

  auto addresses = resolve(address);
  if (!addresses.ok()) return addresses.error();
  // One limit for all addresses together, counted from after the lookup: a timeout of 10 s gives
  // 10 s, while 2 min, zero or a negative one gives 30 s.
  const Deadline deadline =
      Deadline::after(timeout.count() > 0 ? std::min(timeout, kFirstConnectLimit) : kFirstConnectLimit);
  std::optional<base::Error> last_error;
  std::unique_ptr<TlsStream> control;
  for (const SocketAddress& candidate : *addresses) {
    auto stream = TlsStream::start(*context, candidate);
    if (!stream.ok()) {
      // Only the failure of the address tried last is kept for the caller.
      last_error = stream.error();
      continue;
    }
    base::Status status = handshake(**stream, deadline, **waker);
    if (status.ok()) {
      control = std::move(*stream);
      break;
    }
    last_error = status.error();
    // A refused address leads to the next one, but a stop or the spent shared deadline would end
    // every further attempt too.
    if (base::isCancelled(status.error()) || isTimeout(status.error())) break;
  }
  if (!control) return *last_error;
  // Takes the caller's timeout as given, not the one capped for connecting.
  auto connection = std::make_unique<ConnectionImpl>(std::move(*context), std::move(*waker),
                                                     std::move(control), timeout, knobs);
  // The address is settled by now: a bad greeting fails the dial without trying another. Logging
  // in is left to the caller.
  if (base::Status status = connection->readGreeting(); !status.ok()) return status.error();
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace nozzlefetch::ftp
