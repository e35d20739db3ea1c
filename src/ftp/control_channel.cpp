// Sending commands, reading replies and pairing them, with their deadlines.
#include "ftp/control_channel.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "ftp/errors.h"

namespace nozzlefetch::ftp {
namespace {

using std::chrono::nanoseconds;

// Preliminary (1xx) replies accepted before a final one; a server that sends
// more is not answering.
constexpr int kMaxPreliminaryReplies = 8;
// Without a timeout only a transfer's own data may wait without end; a reply
// that has not come after this long never will.
constexpr nanoseconds kReplyLimitWithoutTimeout = std::chrono::minutes(5);
// How long quitting waits for the replies still owed before QUIT's: the end
// of the run must not wait a whole timeout for a server that went silent. A
// printer answers a cut transfer as soon as it sees the data connection go.
constexpr nanoseconds kOwedRepliesLimit = std::chrono::seconds(1);

// `text` with every occurrence of `secret` replaced.
void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kRedacted.size())) {
    text.replace(pos, secret.size(), kRedacted);
  }
}

}  // namespace

bool splitsCommand(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

base::Error refusedArgument(std::string_view what, std::string_view value) {
  return base::Error(base::format("%s %s contains a line break or NUL; refusing to send it",
                                  std::string(what).c_str(), base::quote(value).c_str()));
}

base::Status ControlChannel::usable() const {
  if (!stream_) return base::Error("connection is closed");
  if (waker_.woken()) return base::cancelledError();
  if (broken_) return base::Error::wrap("connection unusable after an earlier error", *broken_);
  return base::Status::Ok();
}

Deadline ControlChannel::replyDeadline() const {
  return Deadline::after(timeout_.count() > 0 ? timeout_ : kReplyLimitWithoutTimeout);
}

base::Error ControlChannel::replyError(const Reply& reply) const {
  Reply shown = reply;
  for (std::string& line : shown.lines) redact(line, secret_);
  return ftp::replyError(shown);
}

base::Error ControlChannel::outOfStep(const Reply& reply) {
  broken_ = base::Error::wrap("reply out of step with the commands sent", replyError(reply));
  return *broken_;
}

base::Status ControlChannel::sendCommand(std::string_view line) {
  std::string wire(line);
  wire += "\r\n";
  return sendWire(wire);
}

base::Status ControlChannel::sendWire(std::string_view wire) {
  base::Status status = writeAll(wire, &waker_, "sending command");
  // A command cut off halfway leaves the stream unusable.
  if (!status.ok()) broken_ = status.error();
  return status;
}

base::Status ControlChannel::writeAll(std::string_view wire, const Waker* waker, std::string_view what) {
  std::string_view rest(wire);
  const Deadline deadline = replyDeadline();
  while (!rest.empty()) {
    auto progress = stream_->writeSome(rest);
    if (!progress.ok()) return progress.error();
    rest.remove_prefix(progress->bytes);
    if (progress->want == Want::Nothing) continue;
    const WaitItem item{stream_.get(), progress->want};
    if (base::Status waited = waitFor(std::span(&item, 1), deadline, waker, what); !waited.ok()) return waited;
  }
  return base::Status::Ok();
}

base::Result<std::optional<Reply>> ControlChannel::pollReply(Want& want) {
  std::array<char, 16 * 1024> buffer;
  while (true) {
    auto next = reader_.next();
    if (!next.ok()) {
      // A malformed reply is quoted in the error.
      std::string message = next.error().message();
      redact(message, secret_);
      broken_ = base::Error(std::move(message));
      return *broken_;
    }
    if (next->has_value()) return next;
    auto progress = stream_->readSome(buffer);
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
base::Result<Reply> ControlChannel::readReply(const Deadline& deadline, bool tentative) {
  while (true) {
    Want want = Want::Nothing;
    auto reply = pollReply(want);
    if (!reply.ok()) return reply.error();
    if (reply->has_value()) {
      if (base::Status counted = countReply(**reply); !counted.ok()) return counted.error();
      return std::move(**reply);
    }
    const WaitItem item{stream_.get(), want};
    base::Status waited = waitFor(std::span(&item, 1), deadline, &waker_, kReplyWait);
    if (!waited.ok()) {
      // A late reply would be taken for the answer to the next command.
      if (!base::isCancelled(waited.error()) && !(tentative && isTimeout(waited.error()))) {
        broken_ = waited.error();
      }
      return waited.error();
    }
  }
}

// Past the limit the final reply may never come, and the replies can no
// longer be paired with commands.
base::Status ControlChannel::countReply(const Reply& reply) {
  if (!isPreliminary(reply.code)) {
    preliminaries_ = 0;
    return base::Status::Ok();
  }
  if (++preliminaries_ <= kMaxPreliminaryReplies) return base::Status::Ok();
  broken_ = base::Error(base::format("more than %d preliminary replies without a final reply (last: %s)",
                                     kMaxPreliminaryReplies, replyError(reply).message().c_str()));
  return *broken_;
}

base::Result<Reply> ControlChannel::readFinal(const Deadline& deadline, bool tentative) {
  while (true) {
    auto reply = readReply(deadline, tentative);
    if (!reply.ok() || !isPreliminary(reply->code)) return reply;
  }
}

base::Result<Reply> ControlChannel::command(std::string_view line) {
  if (base::Status status = sendCommand(line); !status.ok()) return status.error();
  return readFinal(replyDeadline());
}

base::Status ControlChannel::quit(int owed) {
  if (!stream_) return base::Error("connection is closed");
  base::Status status;
  if (broken_) {
    status = base::Error::wrap("quit", *broken_);
  } else {
    // Sent even after a cancellation (no waker).
    status = writeAll("QUIT\r\n", nullptr, "sending QUIT");
    if (status.ok() && owed > 0) readOwed(owed);
    if (status.ok()) stream_->shutdownNoWait();
  }
  stream_.reset();
  return status;
}

// The server answers in order: `owed` replies, then QUIT's. Closing before
// it has written them would make our side reset the connection, and the
// server would lose what it had not read yet, the QUIT among it. Read
// within the timeout, bounded, and even after a cancellation; whatever
// goes wrong here, QUIT went out.
void ControlChannel::readOwed(int owed) {
  const nanoseconds limit = timeout_.count() > 0 ? std::min(timeout_, kOwedRepliesLimit) : kOwedRepliesLimit;
  const Deadline deadline = Deadline::after(limit);
  const Clock::time_point until = Clock::now() + limit;
  std::array<char, 4096> buffer;
  for (int left = owed + 1; left > 0;) {
    // Also when bytes keep coming (preliminary replies without end), which
    // never lets the wait below see the deadline.
    if (Clock::now() >= until) return;
    auto next = reader_.next();
    if (!next.ok()) return;
    if (next->has_value()) {
      const int code = (*next)->code;
      if (isPreliminary(code)) continue;
      // Only QUIT is answered so, whatever was owed before it.
      if (code == 221) return;
      --left;
      continue;
    }
    auto progress = stream_->readSome(buffer);
    if (!progress.ok() || progress->eof) return;
    if (progress->bytes > 0) {
      reader_.feed(std::string_view(buffer.data(), progress->bytes));
      continue;
    }
    const WaitItem item{stream_.get(), progress->want};
    if (!waitFor(std::span(&item, 1), deadline, nullptr, kReplyWait).ok()) return;
  }
}

}  // namespace nozzlefetch::ftp
