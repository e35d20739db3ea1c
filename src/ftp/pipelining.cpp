// Passive commands, sent in turn or ahead, and the probe that decides which.
#include "ftp/pipelining.h"

#include <algorithm>

#include "ftp/errors.h"

namespace nozzlefetch::ftp {
namespace {

// How long a reply to a command sent ahead may take before the server is
// suspected of having dropped that command.
constexpr std::chrono::nanoseconds kAheadReplyWait = std::chrono::seconds(1);

// The data port of an EPSV (229) or PASV (227) reply, if it is one.
std::optional<uint16_t> portOf(const Reply& reply, bool epsv) {
  if (epsv) return reply.code == 229 ? parseEpsv(reply.text()) : std::nullopt;
  // The host numbers are ignored on purpose: data goes to the control
  // connection's peer, so a server cannot aim the client at another host.
  const auto address = reply.code == 227 ? parsePasv(reply.text()) : std::nullopt;
  if (!address) return std::nullopt;
  return address->port;
}

}  // namespace

std::chrono::nanoseconds Pipelining::aheadWait() const {
  const auto timeout = channel_.timeout();
  return timeout.count() > 0 ? std::min(timeout, kAheadReplyWait) : kAheadReplyWait;
}

base::Status Pipelining::inStep(const Reply& reply) {
  const int code = reply.code;
  if (code / 100 == 2 && code != 200 && code != 202 && code != 227 && code != 229) {
    return channel_.outOfStep(reply);
  }
  return base::Status::Ok();
}

// Two commands in one write whose replies differ (200, 257). Both answered
// promptly: the server reads commands that arrive early. Otherwise a third
// command alone (TYPE I: 200, never PWD's 257) shows by its reply whether
// the PWD was dropped or only slow, so no reply is ever mispaired.
base::Status Pipelining::probe(bool pret) {
  if (!allowed_ || pret) return base::Status::Ok();
  if (base::Status status = channel_.sendWire("NOOP\r\nPWD\r\n"); !status.ok()) return status;
  auto first = channel_.readFinal(channel_.replyDeadline());
  if (!first.ok()) return first.error();
  auto second = channel_.readFinal(Deadline::after(aheadWait()), true);
  if (second.ok()) {
    on_ = first->code == 200 && second->code == 257;
    // A reply already there unasked: the server answers more than it is
    // sent. A repeated answer to the PWD is dropped; anything else leaves
    // replies and commands out of step.
    while (true) {
      Want want = Want::Nothing;
      auto extra = channel_.pollReply(want);
      if (!extra.ok()) return extra.error();
      if (!extra->has_value()) return base::Status::Ok();
      on_ = false;
      if ((*extra)->code != 257) return channel_.outOfStep(**extra);
    }
  }
  if (!isTimeout(second.error())) return second.error();
  auto third = channel_.command("TYPE I");
  if (!third.ok()) return third.error();
  if (third->code != 200) {
    // That was the PWD's late reply; TYPE's own follows.
    auto fourth = channel_.readFinal(channel_.replyDeadline());
    if (!fourth.ok()) return fourth.error();
  }
  return base::Status::Ok();
}

base::Result<uint16_t> Pipelining::port() {
  if (!epsv_failed_) {
    auto reply = channel_.command("EPSV");
    if (!reply.ok()) return reply.error();
    if (auto port = portOf(*reply, true)) return *port;
    if (base::Status step = inStep(*reply); !step.ok()) return step.error();
    epsv_failed_ = true;
  }
  auto reply = channel_.command("PASV");
  if (!reply.ok()) return reply.error();
  if (base::Status step = inStep(*reply); !step.ok()) return step.error();
  if (reply->code != 227) return channel_.replyError(*reply);
  const auto port = portOf(*reply, false);
  if (!port) return base::Error::wrap("malformed passive reply", channel_.replyError(*reply));
  return *port;
}

bool Pipelining::sendAhead(bool during_data) {
  if (!on_ || (during_data && !during_data_) || ahead_epsv_ || !channel_.usable().ok()) return false;
  // A failed send marks the channel unusable; the final reply's read reports it.
  if (!channel_.sendCommand(epsv_failed_ ? "PASV" : "EPSV").ok()) return false;
  ahead_epsv_ = !epsv_failed_;
  ahead_during_data_ = during_data;
  return true;
}

void Pipelining::aheadWentWrong() {
  if (ahead_during_data_) {
    during_data_ = false;
  } else {
    on_ = false;
  }
}

base::Result<std::optional<uint16_t>> Pipelining::takeAhead() {
  const bool epsv = *ahead_epsv_;
  ahead_epsv_.reset();
  std::optional<Reply> reply = std::move(ahead_reply_);
  ahead_reply_.reset();
  if (!reply) {
    auto got = channel_.readFinal(Deadline::after(aheadWait()), true);
    if (!got.ok() && !isTimeout(got.error())) return got.error();
    if (got.ok()) {
      reply = std::move(*got);
    } else {
      // Dropped, or only slow: a NOOP alone (200, never a passive reply)
      // tells which reply comes.
      aheadWentWrong();
      auto next = channel_.command("NOOP");
      if (!next.ok()) return next.error();
      if (next->code == 200) return std::optional<uint16_t>();
      reply = std::move(*next);
      auto noop = channel_.readFinal(channel_.replyDeadline());
      if (!noop.ok()) return noop.error();
    }
  }
  const std::optional<uint16_t> port = portOf(*reply, epsv);
  if (!port) {
    if (base::Status step = inStep(*reply); !step.ok()) return step.error();
    aheadWentWrong();
  }
  return port;
}

base::Result<Reply> Pipelining::readTransferFinal(const Deadline& deadline) {
  auto reply = channel_.readFinal(deadline);
  if (reply.ok() && ahead_epsv_ && !ahead_reply_ && portOf(*reply, *ahead_epsv_)) {
    // The passive command sent ahead was answered first: keep its reply.
    aheadWentWrong();
    ahead_reply_ = std::move(*reply);
    reply = channel_.readFinal(deadline);
  } else if (reply.ok() && ahead_epsv_ && !ahead_reply_ &&
             (reply->code >= 300 || reply->code == 227 || reply->code == 229)) {
    // An error (or a passive reply we cannot read) may be the answer to the
    // command sent ahead, come first; the reply after it tells: a 2xx other
    // than a passive one is the transfer's. Not after a 426, which answers
    // a transfer only: a 2xx behind it answers nothing.
    auto next = channel_.readFinal(Deadline::after(aheadWait()), true);
    if (next.ok() && next->code / 100 == 2 && !portOf(*next, *ahead_epsv_) && reply->code != 426) {
      aheadWentWrong();
      ahead_reply_ = std::move(*reply);
      reply = std::move(next);
    } else if (next.ok()) {
      // Judged now, so that the transfer's caller sees a connection out of step.
      if (!portOf(*next, *ahead_epsv_)) (void)inStep(*next);
      ahead_reply_ = std::move(*next);
    }
    // Silence: the command sent ahead is still owed and resolved when next
    // used. A broken channel is recorded; the transfer's error stands.
  }
  return reply;
}

}  // namespace nozzlefetch::ftp
