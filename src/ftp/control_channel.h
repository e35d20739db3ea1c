#pragma once

// The control connection of a session: commands go out whole, replies come
// in and are paired with them, each due by its deadline.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ftp/reply_internal.h"
#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {

inline constexpr std::string_view kReplyWait = "waiting for server reply";

inline bool isPreliminary(int code) { return code >= 100 && code < 200; }

/// Text that would split a command line (CR, LF) or end it early (NUL).
bool splitsCommand(std::string_view text);
/// The error for an argument that splitsCommand refuses.
base::Error refusedArgument(std::string_view what, std::string_view value);

/// Blocking and sequential like its connection; `waker` ends every wait
/// and must outlive the channel. Once broken it stays broken.
class ControlChannel {
 public:
  ControlChannel(std::unique_ptr<TlsStream> stream, const Waker& waker, std::chrono::nanoseconds timeout)
      : stream_(std::move(stream)), waker_(waker), timeout_(timeout) {}

  /// Ok while the channel can carry a conversation; else why not.
  base::Status usable() const;
  /// Sends one command line; CR LF is added.
  base::Status sendCommand(std::string_view line);
  /// Sends bytes as they are (several commands in one write).
  base::Status sendWire(std::string_view wire);
  /// A command and its final reply, due within the reply deadline.
  base::Result<Reply> command(std::string_view line);
  /// One reply by `deadline`. A `tentative` wait that runs out leaves the
  /// channel usable: the caller resolves what the silence means.
  base::Result<Reply> readReply(const Deadline& deadline, bool tentative = false);
  /// The final reply, after at most a few preliminary ones, all due by `deadline`.
  base::Result<Reply> readFinal(const Deadline& deadline, bool tentative = false);
  /// A reply if one is complete without waiting; else what to wait for.
  /// The caller passes the reply to countReply.
  base::Result<std::optional<Reply>> pollReply(Want& want);
  /// Keeps count of preliminary replies; too many break the channel.
  base::Status countReply(const Reply& reply);
  /// Sends QUIT and closes the channel (our close_notify, then the
  /// connection). With `owed` replies still due from earlier commands it
  /// reads them and QUIT's own first (at most a second), as the server
  /// sends them in order; else it does not wait for the reply.
  base::Status quit(int owed = 0);

  /// Every error made from a reply comes through here, so that `secret`
  /// (the password once sent) never shows, whichever reply echoes it.
  base::Error replyError(const Reply& reply) const;
  void hide(std::string secret) { secret_ = std::move(secret); }
  /// A reply that answers no command sent: the channel is broken, so that
  /// no later reply is taken for the answer to the wrong command.
  base::Error outOfStep(const Reply& reply);
  /// Marks the channel unusable: replies can no longer be paired.
  void breakWith(base::Error error) { broken_ = std::move(error); }

  /// The deadline of a reply or a command awaited from now: the timeout,
  /// bounded even when the timeout is unlimited.
  Deadline replyDeadline() const;
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const Waker& waker() const { return waker_; }
  /// The stream, for waits beside others and for the data connections' peer
  /// and session; only while usable.
  TlsStream& stream() const { return *stream_; }

 private:
  /// Writes all of `wire` by the reply deadline; `waker` may be null.
  base::Status writeAll(std::string_view wire, const Waker* waker, std::string_view what);
  void readOwed(int owed);

  std::unique_ptr<TlsStream> stream_;
  const Waker& waker_;
  std::chrono::nanoseconds timeout_;
  ReplyReader reader_;
  // Preliminary replies since the last final one.
  int preliminaries_ = 0;
  std::string secret_;
  std::optional<base::Error> broken_;
};

}  // namespace nozzlefetch::ftp
