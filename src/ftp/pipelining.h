#pragma once

// The passive command of each data connection (EPSV, PASV after the first
// failed EPSV), the probe that tells whether the server reads commands sent
// before the previous reply, and the passive command sent ahead of a
// transfer's final reply where it does.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "ftp/control_channel.h"

namespace nozzlefetch::ftp {

/// Lives beside the channel it talks over and is used on that channel's thread.
class Pipelining {
 public:
  /// `allowed` false keeps pipelining off whatever the probe says.
  Pipelining(ControlChannel& channel, bool allowed) : channel_(channel), allowed_(allowed) {}

  /// After login: whether the server answers commands that arrive early.
  /// Skipped with PRET, which must come right before its passive command.
  base::Status probe(bool pret);
  bool on() const { return on_; }
  /// For the rest of the connection each passive command waits its turn.
  void turnOff() { on_ = false; }

  /// A passive command and its reply, now: the data port.
  base::Result<uint16_t> port();
  /// Sends the next passive command before the final reply of the transfer
  /// now running is read, where the server was found to allow it; true when
  /// it went. `during_data`: the transfer's data still flows.
  bool sendAhead(bool during_data = false);
  /// Whether a passive command may go while a transfer's data still flows.
  bool duringData() const { return on_ && during_data_; }
  bool ahead() const { return ahead_epsv_.has_value(); }
  /// A passive command was sent ahead and its reply not read yet.
  bool aheadOwed() const { return ahead_epsv_.has_value() && !ahead_reply_.has_value(); }
  /// The port from the passive command sent ahead, or nothing when that step
  /// must be done again without pipelining, which is then off for good.
  base::Result<std::optional<uint16_t>> takeAhead();
  /// The final reply of a transfer by `deadline`, told apart from the reply
  /// to the passive command sent ahead, whichever comes first.
  base::Result<Reply> readTransferFinal(const Deadline& deadline);

 private:
  /// Whether `reply` can answer a passive command: a success other than a
  /// passive reply or a plain 200/202 (taken as a refusal) answers another.
  base::Status inStep(const Reply& reply);
  std::chrono::nanoseconds aheadWait() const;
  /// The command sent ahead was answered before the final reply, refused or
  /// dropped: pipelining goes off, unless it went during the data, which
  /// servers such as proftpd answer at once: then only that goes off.
  void aheadWentWrong();

  ControlChannel& channel_;
  bool allowed_;
  // The server reads a command that arrives before the previous reply.
  bool on_ = false;
  bool epsv_failed_ = false;
  // A passive command sent ahead (EPSV when true, else PASV) whose reply is
  // still to be read, after that of the transfer before it; or that reply
  // itself when it came out of order.
  std::optional<bool> ahead_epsv_;
  std::optional<Reply> ahead_reply_;
  // That command went while the data still flowed.
  bool ahead_during_data_ = false;
  bool during_data_ = true;
};

}  // namespace nozzlefetch::ftp
