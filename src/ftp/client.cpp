#include "ftp/client.h"
#include "ftp/client_internal.h"

#include <algorithm>
#include <array>
#include <set>
#include <stop_token>

#include "base/strings.h"
#include "ftp/errors.h"
#include "ftp/listing_internal.h"
#include "ftp/reply_internal.h"
#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {
namespace {

using std::chrono::nanoseconds;

// The first connect never waits longer than this, whatever the timeout.
constexpr nanoseconds kFirstConnectLimit = std::chrono::seconds(30);
// A listing larger than this is refused rather than buffered.
constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;
// Preliminary (1xx) replies accepted before a final one; a server that sends
// more is not answering.
constexpr int kMaxPreliminaryReplies = 8;
// Without a timeout only a transfer's own data may wait without end; a reply
// that has not come after this long never will.
constexpr nanoseconds kReplyLimitWithoutTimeout = std::chrono::minutes(5);
// How long a reply to a command sent ahead may take before the server is
// suspected of having dropped that command.
constexpr nanoseconds kAheadReplyWait = std::chrono::seconds(1);

constexpr std::string_view kReplyWait = "waiting for server reply";

// Text that would split a command line (CR, LF) or end it early (NUL).
bool splitsCommand(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

base::Error refusedArgument(std::string_view what, std::string_view value) {
  return base::Error(base::format("%s %s contains a line break or NUL; refusing to send it",
                                  std::string(what).c_str(), base::quote(value).c_str()));
}

bool isPreliminary(int code) { return code >= 100 && code < 200; }

// The data port of an EPSV (229) or PASV (227) reply, if it is one.
std::optional<uint16_t> portOf(const Reply& reply, bool epsv) {
  if (epsv) return reply.code == 229 ? parseEpsv(reply.text()) : std::nullopt;
  // The host numbers are ignored on purpose: data goes to the control
  // connection's peer, so a server cannot aim the client at another host.
  const auto address = reply.code == 227 ? parsePasv(reply.text()) : std::nullopt;
  if (!address) return std::nullopt;
  return address->port;
}

// `text` with every occurrence of `secret` replaced.
void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kRedacted.size())) {
    text.replace(pos, secret.size(), kRedacted);
  }
}

// Connects and completes the handshake of `stream` within `deadline`.
base::Status handshake(TlsStream& stream, const Deadline& deadline, const Waker& waker) {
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

class DataStreamImpl;

class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<TlsContext> context, std::unique_ptr<Waker> waker,
                 std::unique_ptr<TlsStream> control, nanoseconds timeout, const DialKnobs& knobs)
      : context_(std::move(context)),
        waker_(std::move(waker)),
        control_(std::move(control)),
        timeout_(timeout),
        knobs_(knobs) {}
  ~ConnectionImpl() override;

  base::Status Login(const std::string& user, const std::string& password) override;
  base::Result<std::vector<Entry>> List(const std::string& path) override;
  base::Result<std::unique_ptr<DataStream>> Retr(const std::string& path) override;
  base::Status Quit() override;
  void Cancel() override { waker_->wake(); }

  /// One reply by `deadline`. A `tentative` wait that runs out leaves the
  /// connection usable: the caller resolves what the silence means.
  base::Result<Reply> readReply(const Deadline& deadline, bool tentative = false);
  base::Result<Reply> readFinal(const Deadline& deadline, bool tentative = false);
  base::Status readGreeting();
  /// A reply if one is complete without waiting; else what to wait for.
  base::Result<std::optional<Reply>> pollReply(Want& want);

  // Used by the data streams of this connection.
  const Waker& waker() const { return *waker_; }
  nanoseconds timeout() const { return timeout_; }
  /// The deadline of a reply or a command awaited from now: the timeout,
  /// bounded even when the timeout is unlimited.
  Deadline replyDeadline() const {
    return Deadline::after(timeout_.count() > 0 ? timeout_ : kReplyLimitWithoutTimeout);
  }
  void streamGone(DataStreamImpl* stream) {
    if (active_stream_ == stream) active_stream_ = nullptr;
  }
  base::Status readFinalReply();
  /// After the end of a transfer's data: sends the next passive command
  /// before the final reply is read, where the server was found to allow it.
  void sendPassiveAhead();
  bool pipelining() const { return pipelining_; }

 private:
  // Every error made from a reply in this class comes through here (the
  // member hides the free function), so an echoed password never shows.
  base::Error replyError(const Reply& reply) const {
    Reply shown = reply;
    for (std::string& line : shown.lines) redact(line, password_);
    return ftp::replyError(shown);
  }
  base::Status usable() const;
  /// A reply that answers no command sent: the connection is unusable, so
  /// that no later reply is taken for the answer to the wrong command.
  base::Error outOfStep(const Reply& reply) {
    broken_ = base::Error::wrap("reply out of step with the commands sent", replyError(reply));
    return *broken_;
  }
  /// Whether `reply` can answer a passive command: a success other than a
  /// passive reply or a plain 200/202 (taken as a refusal) answers another.
  base::Status inStep(const Reply& reply) {
    const int code = reply.code;
    if (code / 100 == 2 && code != 200 && code != 202 && code != 227 && code != 229) return outOfStep(reply);
    return base::Status::Ok();
  }
  base::Status sendCommand(std::string_view line);
  base::Status sendWire(std::string_view wire);
  base::Status probePipelining();
  nanoseconds aheadWait() const {
    return timeout_.count() > 0 ? std::min(timeout_, kAheadReplyWait) : kAheadReplyWait;
  }
  base::Result<std::optional<uint16_t>> takePassiveAhead();
  base::Result<Reply> command(std::string_view line);
  base::Status settle();
  base::Result<Reply> readTransferFinal();
  base::Result<uint16_t> passivePort();
  base::Result<std::unique_ptr<TlsStream>> openData(const std::string& data_command);
  base::Result<std::unique_ptr<TlsStream>> startTransfer(uint16_t port, const std::string& data_command);
  base::Status countReply(const Reply& reply);
  base::Status awaitTransferStart(TlsStream& data, const Deadline& deadline);
  base::Result<std::string> readAll(TlsStream& data);
  bool hasFeature(const std::string& name) const { return features_.count(name) > 0; }

  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<Waker> waker_;
  std::unique_ptr<TlsStream> control_;
  nanoseconds timeout_;
  ReplyReader reader_;
  std::set<std::string> features_;
  bool epsv_failed_ = false;
  // The server still owes the final reply of an earlier data command.
  bool awaiting_final_ = false;
  // Preliminary replies since the last final one.
  int preliminaries_ = 0;
  DialKnobs knobs_;
  // The server reads a command that arrives before the previous reply.
  bool pipelining_ = false;
  // A passive command sent ahead (EPSV when true, else PASV) whose reply is
  // still to be read, after that of the transfer before it; or that reply
  // itself when it came out of order.
  std::optional<bool> ahead_epsv_;
  std::optional<Reply> ahead_reply_;
  // The password once sent: a server that echoes it must not get it into
  // an error text, whichever reply carries it.
  std::string password_;
  // Set when the control connection can no longer carry a conversation.
  std::optional<base::Error> broken_;
  DataStreamImpl* active_stream_ = nullptr;
};

class DataStreamImpl final : public DataStream {
 public:
  DataStreamImpl(ConnectionImpl* connection, std::unique_ptr<TlsStream> data)
      : connection_(connection), data_(std::move(data)) {}
  ~DataStreamImpl() override {
    abandon();
    if (connection_ != nullptr) connection_->streamGone(this);
  }

  base::Result<std::size_t> read(std::span<char> buffer) override;
  base::Status close() override;

  /// Drops the data connection without reading the final reply.
  void abandon() { data_.reset(); }
  /// The connection goes away first; the stream is dead from now on.
  void detach() {
    abandon();
    connection_ = nullptr;
  }

 private:
  ConnectionImpl* connection_;
  std::unique_ptr<TlsStream> data_;
  bool eof_ = false;
  bool closed_ = false;
};

ConnectionImpl::~ConnectionImpl() {
  if (active_stream_ != nullptr) active_stream_->detach();
}

base::Status ConnectionImpl::usable() const {
  if (!control_) return base::Error("connection is closed");
  if (waker_->woken()) return base::cancelledError();
  if (broken_) return base::Error::wrap("connection unusable after an earlier error", *broken_);
  return base::Status::Ok();
}

base::Status ConnectionImpl::sendCommand(std::string_view line) {
  std::string wire(line);
  wire += "\r\n";
  return sendWire(wire);
}

base::Status ConnectionImpl::sendWire(std::string_view wire) {
  std::string_view rest(wire);
  const Deadline deadline = replyDeadline();
  while (!rest.empty()) {
    auto progress = control_->writeSome(rest);
    if (!progress.ok()) {
      broken_ = progress.error();
      return progress.error();
    }
    rest.remove_prefix(progress->bytes);
    if (progress->want == Want::Nothing) continue;
    const WaitItem item{control_.get(), progress->want};
    base::Status waited = waitFor(std::span(&item, 1), deadline, waker_.get(), "sending command");
    if (!waited.ok()) {
      // A command cut off halfway leaves the stream unusable.
      broken_ = waited.error();
      return waited;
    }
  }
  return base::Status::Ok();
}

base::Result<std::optional<Reply>> ConnectionImpl::pollReply(Want& want) {
  std::array<char, 16 * 1024> buffer;
  while (true) {
    auto next = reader_.next();
    if (!next.ok()) {
      // A malformed reply is quoted in the error.
      std::string message = next.error().message();
      redact(message, password_);
      broken_ = base::Error(std::move(message));
      return *broken_;
    }
    if (next->has_value()) return next;
    auto progress = control_->readSome(buffer);
    if (!progress.ok()) {
      broken_ = progress.error();
      return progress.error();
    }
    if (progress->eof) {
      broken_ = base::Error("server closed the control connection");
      return *broken_;
    }
    if (progress->bytes == 0) {
      want = progress->want;
      return std::optional<Reply>();
    }
    reader_.feed(std::string_view(buffer.data(), progress->bytes));
  }
}

// One reply, preliminary or final, due by `deadline`: bytes that trickle in
// do not extend it.
base::Result<Reply> ConnectionImpl::readReply(const Deadline& deadline, bool tentative) {
  while (true) {
    Want want = Want::Nothing;
    auto reply = pollReply(want);
    if (!reply.ok()) return reply.error();
    if (reply->has_value()) {
      if (base::Status counted = countReply(**reply); !counted.ok()) return counted.error();
      return std::move(**reply);
    }
    const WaitItem item{control_.get(), want};
    base::Status waited = waitFor(std::span(&item, 1), deadline, waker_.get(), kReplyWait);
    if (!waited.ok()) {
      // A late reply would be taken for the answer to the next command.
      if (!base::isCancelled(waited.error()) && !(tentative && isTimeout(waited.error()))) {
        broken_ = waited.error();
      }
      return waited.error();
    }
  }
}

// Keeps count of preliminary replies: past the limit the final reply may
// never come, and the replies can no longer be paired with commands.
base::Status ConnectionImpl::countReply(const Reply& reply) {
  if (!isPreliminary(reply.code)) {
    preliminaries_ = 0;
    return base::Status::Ok();
  }
  if (++preliminaries_ <= kMaxPreliminaryReplies) return base::Status::Ok();
  broken_ = base::Error(base::format("more than %d preliminary replies without a final reply (last: %s)",
                                     kMaxPreliminaryReplies, replyError(reply).message().c_str()));
  return *broken_;
}

// The final reply, after at most a few preliminary ones, all due by `deadline`.
base::Result<Reply> ConnectionImpl::readFinal(const Deadline& deadline, bool tentative) {
  while (true) {
    auto reply = readReply(deadline, tentative);
    if (!reply.ok() || !isPreliminary(reply->code)) return reply;
  }
}

base::Result<Reply> ConnectionImpl::command(std::string_view line) {
  if (base::Status status = sendCommand(line); !status.ok()) return status.error();
  return readFinal(replyDeadline());
}

base::Status ConnectionImpl::readGreeting() {
  // RFC 959 allows "120 ready in nnn minutes" before the 220.
  auto reply = readFinal(replyDeadline());
  if (!reply.ok()) return reply.error();
  if (reply->code != 220) return replyError(*reply);
  return base::Status::Ok();
}

// Reads what an earlier transfer still owes, so replies stay paired with commands.
base::Status ConnectionImpl::settle() {
  if (active_stream_ != nullptr) {
    active_stream_->abandon();
    active_stream_ = nullptr;
  }
  if (awaiting_final_) {
    auto reply = readTransferFinal();
    if (!reply.ok()) return base::Error::wrap("final reply of the previous transfer", reply.error());
  }
  return base::Status::Ok();
}

// The final reply of the transfer, due within the timeout from now.
base::Result<Reply> ConnectionImpl::readTransferFinal() {
  const Deadline deadline = replyDeadline();
  auto reply = readFinal(deadline);
  if (reply.ok() && ahead_epsv_ && !ahead_reply_ && portOf(*reply, *ahead_epsv_)) {
    // The passive command sent ahead was answered first: keep its reply.
    pipelining_ = false;
    ahead_reply_ = std::move(*reply);
    reply = readFinal(deadline);
  } else if (reply.ok() && ahead_epsv_ && !ahead_reply_ &&
             (reply->code >= 300 || reply->code == 227 || reply->code == 229)) {
    // An error (or a passive reply we cannot read) may be the answer to the
    // command sent ahead, come first; the reply after it tells: a 2xx other
    // than a passive one is the transfer's.
    auto next = readFinal(Deadline::after(aheadWait()), true);
    if (next.ok() && next->code / 100 == 2 && !portOf(*next, *ahead_epsv_)) {
      pipelining_ = false;
      ahead_reply_ = std::move(*reply);
      reply = std::move(next);
    } else if (next.ok()) {
      ahead_reply_ = std::move(*next);
    }
    // Silence: the command sent ahead is still owed and resolved when next
    // used. A broken connection is recorded; the transfer's error stands.
  }
  if (reply.ok()) awaiting_final_ = false;
  return reply;
}

base::Status ConnectionImpl::Login(const std::string& user, const std::string& password) {
  if (base::Status status = usable(); !status.ok()) return status;
  if (splitsCommand(user)) return refusedArgument("user name", user);
  if (splitsCommand(password)) return base::Error("password contains a line break or NUL; refusing to send it");
  auto reply = command("USER " + user);
  if (!reply.ok()) return reply.error();
  if (reply->code == 331) {
    password_ = password;
    reply = command("PASS " + password);
    if (!reply.ok()) return reply.error();
  }
  if (reply->code != 230) return replyError(*reply);

  reply = command("FEAT");
  if (!reply.ok()) return reply.error();
  if (reply->code == 211) {
    for (std::string& feature : parseFeatures(*reply)) features_.insert(std::move(feature));
  } else if (reply->code != 500 && reply->code != 502) {
    // RFC 2389: a server without FEAT simply has no features.
    return replyError(*reply);
  }
  reply = command("TYPE I");
  if (!reply.ok()) return reply.error();
  if (reply->code != 200) return replyError(*reply);
  if (hasFeature("UTF8")) {
    reply = command("OPTS UTF8 ON");  // whatever the answer, names are bytes to us
    if (!reply.ok()) return reply.error();
  }
  for (const char* line : {"PBSZ 0", "PROT P"}) {
    reply = command(line);
    if (!reply.ok()) return reply.error();
    if (reply->code != 200) return replyError(*reply);
  }
  return probePipelining();
}

// Two commands in one write whose replies differ (200, 257). Both answered
// promptly: the server reads commands that arrive early. Otherwise a third
// command alone (TYPE I: 200, never PWD's 257) shows by its reply whether
// the PWD was dropped or only slow, so no reply is ever mispaired.
base::Status ConnectionImpl::probePipelining() {
  // PRET must come right before its passive command: nothing to send ahead.
  if (!knobs_.pipelining || hasFeature("PRET")) return base::Status::Ok();
  if (base::Status status = sendWire("NOOP\r\nPWD\r\n"); !status.ok()) return status;
  auto first = readFinal(replyDeadline());
  if (!first.ok()) return first.error();
  auto second = readFinal(Deadline::after(aheadWait()), true);
  if (second.ok()) {
    pipelining_ = first->code == 200 && second->code == 257;
    // A reply already there unasked: the server answers more than it is
    // sent. A repeated answer to the PWD is dropped; anything else leaves
    // replies and commands out of step.
    while (true) {
      Want want = Want::Nothing;
      auto extra = pollReply(want);
      if (!extra.ok()) return extra.error();
      if (!extra->has_value()) return base::Status::Ok();
      pipelining_ = false;
      if ((*extra)->code != 257) return outOfStep(**extra);
    }
  }
  if (!isTimeout(second.error())) return second.error();
  auto third = command("TYPE I");
  if (!third.ok()) return third.error();
  if (third->code != 200) {
    // That was the PWD's late reply; TYPE's own follows.
    auto fourth = readFinal(replyDeadline());
    if (!fourth.ok()) return fourth.error();
  }
  return base::Status::Ok();
}

base::Result<uint16_t> ConnectionImpl::passivePort() {
  if (!epsv_failed_) {
    auto reply = command("EPSV");
    if (!reply.ok()) return reply.error();
    if (auto port = portOf(*reply, true)) return *port;
    if (base::Status step = inStep(*reply); !step.ok()) return step.error();
    epsv_failed_ = true;
  }
  auto reply = command("PASV");
  if (!reply.ok()) return reply.error();
  if (base::Status step = inStep(*reply); !step.ok()) return step.error();
  if (reply->code != 227) return replyError(*reply);
  const auto port = portOf(*reply, false);
  if (!port) return base::Error::wrap("malformed passive reply", replyError(*reply));
  return *port;
}

void ConnectionImpl::sendPassiveAhead() {
  if (!pipelining_ || ahead_epsv_ || !usable().ok()) return;
  // A failed send marks the connection unusable; the final reply's read reports it.
  if (sendCommand(epsv_failed_ ? "PASV" : "EPSV").ok()) ahead_epsv_ = !epsv_failed_;
}

// The port from the passive command sent ahead, or nothing when that step
// must be done again without pipelining, which is then off for good.
base::Result<std::optional<uint16_t>> ConnectionImpl::takePassiveAhead() {
  const bool epsv = *ahead_epsv_;
  ahead_epsv_.reset();
  std::optional<Reply> reply = std::move(ahead_reply_);
  ahead_reply_.reset();
  if (!reply) {
    auto got = readFinal(Deadline::after(aheadWait()), true);
    if (!got.ok() && !isTimeout(got.error())) return got.error();
    if (got.ok()) {
      reply = std::move(*got);
    } else {
      // Dropped, or only slow: a NOOP alone (200, never a passive reply)
      // tells which reply comes.
      pipelining_ = false;
      auto next = command("NOOP");
      if (!next.ok()) return next.error();
      if (next->code == 200) return std::optional<uint16_t>();
      reply = std::move(*next);
      auto noop = readFinal(replyDeadline());
      if (!noop.ok()) return noop.error();
    }
  }
  const std::optional<uint16_t> port = portOf(*reply, epsv);
  if (!port) {
    if (base::Status step = inStep(*reply); !step.ok()) return step.error();
    pipelining_ = false;
  }
  return port;
}

// Drives the data connection's connect and handshake and reads the reply to
// the data command at the same time: servers differ in which comes first.
// The control connection stays watched after the 1xx, so that a refusal
// ends the wait at once. Everything is due by `deadline`.
base::Status ConnectionImpl::awaitTransferStart(TlsStream& data, const Deadline& deadline) {
  bool started = false;  // a 125 or 150 came
  bool ready = false;    // the data connection is open
  while (true) {
    Want data_want = Want::Nothing;
    if (!ready) {
      auto step = data.handshakeStep();
      if (!step.ok()) {
        // The server's own refusal explains more than a dropped connection,
        // and it is owed anyway.
        base::Error error = base::Error::wrap("open data connection", step.error());
        auto reply = readFinal(deadline);
        if (!reply.ok()) return error;
        awaiting_final_ = false;
        return reply->code / 100 == 2 ? error : replyError(*reply);
      }
      ready = *step == Want::Nothing;
      data_want = *step;
    }
    if (ready && started) return base::Status::Ok();
    Want control_want = Want::Nothing;
    auto polled = pollReply(control_want);
    if (!polled.ok()) return polled.error();
    if (polled->has_value()) {
      const Reply& reply = **polled;
      if (base::Status counted = countReply(reply); !counted.ok()) return counted;
      if (!isPreliminary(reply.code)) {
        awaiting_final_ = false;
        if (started && reply.code / 100 == 2) {
          return base::Error::wrap("transfer ended before the data connection was open", replyError(reply));
        }
        return replyError(reply);
      }
      if (!started && reply.code != 125 && reply.code != 150) return replyError(reply);
      started = true;
      continue;
    }
    const std::array<WaitItem, 2> items{WaitItem{&data, data_want}, WaitItem{control_.get(), control_want}};
    base::Status waited = waitFor(items, deadline, waker_.get(),
                                  started ? "open data connection" : kReplyWait);
    if (!waited.ok()) {
      if (!started && !base::isCancelled(waited.error())) broken_ = waited.error();
      return waited;
    }
  }
}

base::Result<std::unique_ptr<TlsStream>> ConnectionImpl::openData(const std::string& data_command) {
  if (base::Status status = settle(); !status.ok()) return status.error();
  if (hasFeature("PRET")) {
    auto reply = command("PRET " + data_command);
    if (!reply.ok()) return reply.error();
    if (reply->code != 200) return replyError(*reply);
  }
  std::optional<uint16_t> port;
  if (ahead_epsv_) {
    auto ahead = takePassiveAhead();
    if (!ahead.ok()) return ahead.error();
    port = *ahead;
  }
  const bool from_ahead = port.has_value();
  if (!port) {
    auto asked = passivePort();
    if (!asked.ok()) return asked.error();
    port = *asked;
  }
  auto data = startTransfer(*port, data_command);
  if (!data.ok() && from_ahead && replyCode(data.error()) == 425 && !awaiting_final_ && usable().ok()) {
    // The listener announced ahead may have gone with the transfer before
    // it: the step again, without pipelining.
    pipelining_ = false;
    auto asked = passivePort();
    if (!asked.ok()) return asked.error();
    data = startTransfer(*asked, data_command);
  }
  return data;
}

base::Result<std::unique_ptr<TlsStream>> ConnectionImpl::startTransfer(uint16_t port,
                                                                       const std::string& data_command) {
  auto data = TlsStream::start(context_, control_->peer().withPort(port));
  if (!data.ok()) return base::Error::wrap("open data connection", data.error());
  // Resumption saves a full handshake per file, and servers such as vsftpd
  // insist on it to be sure the data comes from the same client.
  (*data)->offerSessionOf(*control_);
  const Deadline deadline = replyDeadline();
  if (base::Status status = sendCommand(data_command); !status.ok()) return status.error();
  awaiting_final_ = true;
  if (base::Status status = awaitTransferStart(**data, deadline); !status.ok()) return status.error();
  return std::move(*data);
}

base::Result<std::string> ConnectionImpl::readAll(TlsStream& data) {
  std::string out;
  std::array<char, 32 * 1024> buffer;
  while (true) {
    auto progress = data.readSome(buffer);
    if (!progress.ok()) return progress.error();
    if (progress->eof) return out;
    if (progress->bytes > 0) {
      if (out.size() + progress->bytes > kMaxListingBytes) return base::Error("listing too large");
      out.append(buffer.data(), progress->bytes);
      continue;
    }
    const WaitItem item{&data, progress->want};
    base::Status waited =
        waitFor(std::span(&item, 1), Deadline::after(timeout_), waker_.get(), "waiting for listing data");
    if (!waited.ok()) return waited.error();
  }
}

base::Status ConnectionImpl::readFinalReply() {
  if (base::Status status = usable(); !status.ok()) return status;
  // Due within the timeout from the end of the data, however many 1xx come.
  auto reply = readTransferFinal();
  if (!reply.ok()) return reply.error();
  if (reply->code != 226) return replyError(*reply);
  return base::Status::Ok();
}

base::Result<std::vector<Entry>> ConnectionImpl::List(const std::string& path) {
  if (base::Status status = usable(); !status.ok()) return status.error();
  if (splitsCommand(path)) return refusedArgument("path", path);
  const bool machine_readable = hasFeature("MLST");
  std::string line = machine_readable ? "MLSD" : "LIST";
  if (!path.empty()) line += " " + path;
  auto data = openData(line);
  if (!data.ok()) return data.error();
  auto listing = readAll(**data);
  (*data)->shutdownNoWait();
  data->reset();
  if (!listing.ok()) return listing.error();
  sendPassiveAhead();
  if (base::Status status = readFinalReply(); !status.ok()) return status.error();
  return parseListing(*listing, machine_readable);
}

base::Result<std::unique_ptr<DataStream>> ConnectionImpl::Retr(const std::string& path) {
  if (base::Status status = usable(); !status.ok()) return status.error();
  if (splitsCommand(path)) return refusedArgument("path", path);
  auto data = openData("RETR " + path);
  if (!data.ok()) return data.error();
  auto stream = std::make_unique<DataStreamImpl>(this, std::move(*data));
  active_stream_ = stream.get();
  return std::unique_ptr<DataStream>(std::move(stream));
}

base::Status ConnectionImpl::Quit() {
  if (!control_) return base::Error("connection is closed");
  if (active_stream_ != nullptr) {
    active_stream_->abandon();
    active_stream_ = nullptr;
  }
  base::Status status;
  if (broken_) {
    status = base::Error::wrap("quit", *broken_);
  } else {
    // Sent even after a cancellation; the reply is not awaited.
    std::string_view rest = "QUIT\r\n";
    const Deadline deadline = replyDeadline();
    while (!rest.empty() && status.ok()) {
      auto progress = control_->writeSome(rest);
      if (!progress.ok()) {
        status = progress.error();
        break;
      }
      rest.remove_prefix(progress->bytes);
      if (progress->want == Want::Nothing) continue;
      const WaitItem item{control_.get(), progress->want};
      status = waitFor(std::span(&item, 1), deadline, nullptr, "sending QUIT");
    }
    if (status.ok()) control_->shutdownNoWait();
  }
  control_.reset();
  return status;
}

base::Result<std::size_t> DataStreamImpl::read(std::span<char> buffer) {
  if (closed_ || !data_ || connection_ == nullptr) {
    return base::Error("read from a closed transfer stream");
  }
  if (eof_ || buffer.empty()) return std::size_t{0};
  if (connection_->waker().woken()) return base::cancelledError();
  while (true) {
    auto progress = data_->readSome(buffer);
    if (!progress.ok()) return progress.error();
    if (progress->eof) {
      eof_ = true;
      // Servers such as vsftpd hold the final reply until our close_notify.
      data_->shutdownNoWait();
      connection_->sendPassiveAhead();
      return std::size_t{0};
    }
    if (progress->bytes > 0) return progress->bytes;
    const WaitItem item{data_.get(), progress->want};
    base::Status waited = waitFor(std::span(&item, 1), Deadline::after(connection_->timeout()),
                                  &connection_->waker(), "waiting for data");
    if (!waited.ok()) return waited.error();
  }
}

base::Status DataStreamImpl::close() {
  if (closed_) return base::Error("transfer stream already closed");
  closed_ = true;
  if (connection_ == nullptr) return base::Error("connection is closed");
  if (data_) {
    data_->shutdownNoWait();
    data_.reset();
  } else {
    return base::Error("transfer stream was abandoned");
  }
  connection_->streamGone(this);
  if (connection_->waker().woken()) return base::cancelledError();
  return connection_->readFinalReply();
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Dial(const std::string& address, const TlsSettings& tls,
                                                std::chrono::nanoseconds timeout,
                                                std::stop_token stop) {
  return dialWithKnobs(address, tls, timeout, std::move(stop), DialKnobs{});
}

bool pipeliningOn(const Connection& connection) {
  const auto* impl = dynamic_cast<const ConnectionImpl*>(&connection);
  return impl != nullptr && impl->pipelining();
}

base::Result<std::unique_ptr<Connection>> dialWithKnobs(const std::string& address,
                                                         const TlsSettings& tls,
                                                         std::chrono::nanoseconds timeout,
                                                         std::stop_token stop, const DialKnobs& knobs) {
  TlsSettings settings = tls;
  if (settings.ServerName.empty()) settings.ServerName = hostOf(address);
  auto context = makeTlsContext(settings);
  if (!context.ok()) return context.error();
  auto waker = Waker::make();
  if (!waker.ok()) return waker.error();
  Waker* waker_ptr = waker->get();
  std::stop_callback on_stop(stop, [waker_ptr] { waker_ptr->wake(); });

  auto addresses = resolve(address);
  if (!addresses.ok()) return addresses.error();
  const Deadline deadline =
      Deadline::after(timeout.count() > 0 ? std::min(timeout, kFirstConnectLimit) : kFirstConnectLimit);
  std::optional<base::Error> last_error;
  std::unique_ptr<TlsStream> control;
  for (const SocketAddress& candidate : *addresses) {
    auto stream = TlsStream::start(*context, candidate);
    if (!stream.ok()) {
      last_error = stream.error();
      continue;
    }
    base::Status status = handshake(**stream, deadline, **waker);
    if (status.ok()) {
      control = std::move(*stream);
      break;
    }
    last_error = status.error();
    if (base::isCancelled(status.error()) || isTimeout(status.error())) break;
  }
  if (!control) return *last_error;
  auto connection = std::make_unique<ConnectionImpl>(std::move(*context), std::move(*waker),
                                                     std::move(control), timeout, knobs);
  if (base::Status status = connection->readGreeting(); !status.ok()) return status.error();
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace nozzlefetch::ftp
