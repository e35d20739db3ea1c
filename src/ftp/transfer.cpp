// Data transfers: the data connection of a RETR or a listing, the wait for
// its start, the listing's data, the retrieval's stream, and the final reply.
#include <array>

#include "ftp/connection_internal.h"
#include "ftp/errors.h"
#include "ftp/listing_internal.h"

namespace nozzlefetch::ftp {
namespace {

// A listing larger than this is refused rather than buffered.
constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;

// How long after a server's close_notify its FIN may trail and still count
// as sent with it: room for a busy server to be scheduled between the two.
// Paid once per connection, by a server that holds it.
constexpr std::chrono::milliseconds kFinWait{100};

}  // namespace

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
  auto reply = pipelining_.readTransferFinal(control_.replyDeadline());
  if (reply.ok()) awaiting_final_ = false;
  return reply;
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
        auto reply = control_.readFinal(deadline);
        if (!reply.ok()) return error;
        awaiting_final_ = false;
        return reply->code / 100 == 2 ? error : control_.replyError(*reply);
      }
      ready = *step == Want::Nothing;
      data_want = *step;
    }
    if (ready && started) return base::Status::Ok();
    Want control_want = Want::Nothing;
    auto polled = control_.pollReply(control_want);
    if (!polled.ok()) return polled.error();
    if (polled->has_value()) {
      const Reply& reply = **polled;
      if (base::Status counted = control_.countReply(reply); !counted.ok()) return counted;
      if (!isPreliminary(reply.code)) {
        awaiting_final_ = false;
        if (started && reply.code / 100 == 2) {
          return base::Error::wrap("transfer ended before the data connection was open",
                                   control_.replyError(reply));
        }
        return control_.replyError(reply);
      }
      if (!started && reply.code != 125 && reply.code != 150) return control_.replyError(reply);
      started = true;
      continue;
    }
    const std::array<WaitItem, 2> items{WaitItem{&data, data_want}, WaitItem{&control_.stream(), control_want}};
    base::Status waited = waitFor(items, deadline, waker_.get(), started ? "open data connection" : kReplyWait);
    if (!waited.ok()) {
      if (!started && !base::isCancelled(waited.error())) control_.breakWith(waited.error());
      return waited;
    }
  }
}

base::Result<std::unique_ptr<TlsStream>> ConnectionImpl::openData(const std::string& data_command, bool early) {
  if (base::Status status = settle(); !status.ok()) return status.error();
  transfer_early_ = false;
  if (hasFeature("PRET")) {
    auto reply = control_.command("PRET " + data_command);
    if (!reply.ok()) return reply.error();
    if (reply->code != 200) return control_.replyError(*reply);
  }
  std::optional<uint16_t> port;
  if (pipelining_.ahead()) {
    auto ahead = pipelining_.takeAhead();
    if (!ahead.ok()) return ahead.error();
    port = *ahead;
  }
  const bool from_ahead = port.has_value();
  if (!port) {
    auto asked = pipelining_.port();
    if (!asked.ok()) return asked.error();
    port = *asked;
  }
  auto data = startTransfer(*port, data_command, early);
  if (!data.ok() && from_ahead && replyCode(data.error()) == 425 && !awaiting_final_ && control_.usable().ok()) {
    // The listener announced ahead may have gone with the transfer before
    // it: the step again, without pipelining.
    pipelining_.turnOff();
    auto asked = pipelining_.port();
    if (!asked.ok()) return asked.error();
    data = startTransfer(*asked, data_command, early);
  }
  return data;
}

base::Result<std::unique_ptr<TlsStream>> ConnectionImpl::startTransfer(uint16_t port,
                                                                       const std::string& data_command,
                                                                       bool early) {
  auto data = TlsStream::start(context_, control_.stream().peer().withPort(port));
  if (!data.ok()) return base::Error::wrap("open data connection", data.error());
  // Resumption saves a full handshake per file, and servers such as vsftpd
  // insist on it to be sure the data comes from the same client.
  (*data)->offerSessionOf(control_.stream());
  const Deadline deadline = control_.replyDeadline();
  if (base::Status status = control_.sendCommand(data_command); !status.ok()) return status.error();
  awaiting_final_ = true;
  if (base::Status status = awaitTransferStart(**data, deadline); !status.ok()) return status.error();
  if (early) {
    // The server can then end the data and send its final reply without
    // waiting a round trip for our close_notify (TLS 1.3 keeps its side
    // open; TLS 1.2 would not, so there it still goes at the end), and it
    // has the next passive command to answer right after the final reply.
    if ((*data)->tls13()) {
      (*data)->shutdownNoWait();
      transfer_early_ = true;
    }
    if (pipelining_.sendAhead(true)) transfer_early_ = true;
  }
  return std::move(*data);
}

base::Result<std::string> ConnectionImpl::readAll(TlsStream& data, bool& close_notify, bool& broke) {
  std::string out;
  std::array<char, 32 * 1024> buffer;
  while (true) {
    auto progress = data.readSome(buffer);
    if (!progress.ok()) {
      broke = true;
      return progress.error();
    }
    if (progress->eof) {
      close_notify = progress->close_notify;
      return out;
    }
    if (progress->bytes > 0) {
      if (out.size() + progress->bytes > kMaxListingBytes) return base::Error("listing too large");
      out.append(buffer.data(), progress->bytes);
      continue;
    }
    const WaitItem item{&data, progress->want};
    base::Status waited =
        waitFor(std::span(&item, 1), Deadline::after(timeout()), waker_.get(), "waiting for listing data");
    if (!waited.ok()) {
      broke = !base::isCancelled(waited.error());
      return waited.error();
    }
  }
}

// Every transfer's data ends here, a listing's and a retrieval's alike.
void ConnectionImpl::dataEnded(TlsStream& data, bool close_notify, bool retrieval) {
  if (retrieval && close_notify && early_ == Early::Untried) decideEarlyClose(data);
  // Servers such as vsftpd hold the final reply until our close_notify.
  data.shutdownNoWait();
  pipelining_.sendAhead();
}

// Our close_notify is sent early only to a server that waits for it before
// closing: one that closes without reading it would answer it with a TCP
// reset, which can destroy data still on its way. Such a server's FIN comes
// right behind its close_notify; a server that waits holds it back. Under
// TLS 1.2 only the passive command goes early, whatever the server's FIN.
void ConnectionImpl::decideEarlyClose(TlsStream& data) {
  if (!data.tls13()) {
    early_ = Early::On;
    return;
  }
  early_ = !data.peerClosesWithin(kFinWait, waker_.get()) ? Early::On : Early::Off;
}

bool ConnectionImpl::RetryWithoutEarlyClose() {
  if (!transfer_early_) return false;
  transfer_early_ = false;
  early_ = Early::Off;
  // A broken connection cannot try again: its first error tells more.
  return control_.usable().ok();
}

base::Status ConnectionImpl::readFinalReply() {
  if (base::Status status = control_.usable(); !status.ok()) return status;
  // Due within the timeout from the end of the data, however many 1xx come.
  auto reply = readTransferFinal();
  if (!reply.ok()) return reply.error();
  if (reply->code != 226) {
    transferWentWrong();
    return control_.replyError(*reply);
  }
  return base::Status::Ok();
}

base::Result<Listing> ConnectionImpl::List(const std::string& path) {
  list_broke_ = false;
  if (base::Status status = control_.usable(); !status.ok()) return status.error();
  if (splitsCommand(path)) return refusedArgument("path", path);
  const bool machine_readable = hasFeature("MLST");
  std::string line = machine_readable ? "MLSD" : "LIST";
  if (!path.empty()) line += " " + path;
  auto data = openData(line, false);
  if (!data.ok()) return data.error();
  bool close_notify = false;
  bool broke = false;
  auto listing = readAll(**data, close_notify, broke);
  if (listing.ok()) {
    dataEnded(**data, close_notify, false);
  } else {
    (*data)->shutdownNoWait();
  }
  data->reset();
  if (!listing.ok()) {
    // The final reply is read before the next command (settle).
    list_broke_ = broke;
    return listing.error();
  }
  if (base::Status status = readFinalReply(); !status.ok()) {
    // 421: the server is closing the control connection too.
    const int code = replyCode(status.error());
    list_broke_ = code / 100 == 4 && code != 421;
    return status.error();
  }
  return Listing{parseListing(*listing, machine_readable), close_notify};
}

base::Result<std::unique_ptr<DataStream>> ConnectionImpl::Retr(const std::string& path) {
  // Whatever fails before the data connection is not the early close_notify's doing.
  transfer_early_ = false;
  if (base::Status status = control_.usable(); !status.ok()) return status.error();
  if (splitsCommand(path)) return refusedArgument("path", path);
  auto data = openData("RETR " + path, early_ == Early::On);
  if (!data.ok()) return data.error();
  auto stream = std::make_unique<DataStreamImpl>(this, std::move(*data));
  active_stream_ = stream.get();
  return std::unique_ptr<DataStream>(std::move(stream));
}

base::Result<std::size_t> DataStreamImpl::read(std::span<char> buffer) {
  if (closed_ || !data_ || connection_ == nullptr) {
    return base::Error("read from a closed transfer stream");
  }
  if (eof_ || buffer.empty()) return std::size_t{0};
  if (connection_->waker().woken()) return base::cancelledError();
  while (true) {
    auto progress = data_->readSome(buffer);
    if (!progress.ok()) {
      connection_->transferWentWrong();
      return progress.error();
    }
    if (progress->eof) {
      eof_ = true;
      // Early close_notify goes only to a server that has sent its own.
      if (!progress->close_notify) connection_->transferWentWrong();
      connection_->dataEnded(*data_, progress->close_notify, true);
      return std::size_t{0};
    }
    if (progress->bytes > 0) return progress->bytes;
    const WaitItem item{data_.get(), progress->want};
    base::Status waited = waitFor(std::span(&item, 1), Deadline::after(connection_->timeout()),
                                  &connection_->waker(), "waiting for data");
    if (!waited.ok()) {
      if (!base::isCancelled(waited.error())) connection_->transferWentWrong();
      return waited.error();
    }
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

}  // namespace nozzlefetch::ftp
