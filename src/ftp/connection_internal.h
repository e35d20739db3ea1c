#pragma once

// The session behind Connection: its control channel, its passive commands
// and the transfers it runs, and the data stream a retrieval hands out.

#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "ftp/client.h"
#include "ftp/client_internal.h"
#include "ftp/control_channel.h"
#include "ftp/pipelining.h"
#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {

class DataStreamImpl;

/// Connecting and login are in client.cpp, transfers in transfer.cpp.
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<TlsContext> context, std::unique_ptr<Waker> waker,
                 std::unique_ptr<TlsStream> control, std::chrono::nanoseconds timeout, const DialKnobs& knobs)
      : context_(std::move(context)),
        waker_(std::move(waker)),
        control_(std::move(control), *waker_, timeout),
        pipelining_(control_, knobs.pipelining),
        early_(knobs.early_close ? Early::Untried : Early::Off) {}
  ~ConnectionImpl() override;

  base::Status Login(const std::string& user, const std::string& password) override;
  base::Result<Listing> List(const std::string& path) override;
  base::Result<std::unique_ptr<DataStream>> Retr(const std::string& path) override;
  base::Status Quit() override;
  void Cancel() override { waker_->wake(); }

  base::Status readGreeting();
  bool pipelining() const { return pipelining_.on(); }
  bool earlyClose() const { return early_ == Early::On; }

  // Used by the data streams of this connection.
  const Waker& waker() const { return *waker_; }
  std::chrono::nanoseconds timeout() const { return control_.timeout(); }
  void streamGone(DataStreamImpl* stream) {
    if (active_stream_ == stream) active_stream_ = nullptr;
  }
  /// The end of a transfer's data, seen on `data`; `close_notify`: the
  /// server's came. A retrieval's first such end decides on early close.
  void dataEnded(TlsStream& data, bool close_notify, bool retrieval);
  /// The running transfer ended badly: if our early close_notify might be
  /// why, it is sent at the end of the data from now on.
  void transferWentWrong() {
    if (transfer_early_) early_ = Early::Off;
  }
  bool RetryWithoutEarlyClose() override;
  bool ListAgain() const override { return list_broke_ && control_.usable().ok(); }
  /// The transfer's final reply, which must be 226.
  base::Status readFinalReply();

 private:
  base::Status settle();
  base::Result<Reply> readTransferFinal();
  /// `early`: send the next passive command, and close our side (TLS 1.3
  /// only), as soon as the data connection is open.
  base::Result<std::unique_ptr<TlsStream>> openData(const std::string& data_command, bool early);
  base::Result<std::unique_ptr<TlsStream>> startTransfer(uint16_t port, const std::string& data_command,
                                                         bool early);
  void decideEarlyClose(TlsStream& data);
  base::Status awaitTransferStart(TlsStream& data, const Deadline& deadline);
  /// A listing's data; `close_notify` tells whether the server ended it so.
  /// `broke`: the failure came from the data connection itself.
  base::Result<std::string> readAll(TlsStream& data, bool& close_notify, bool& broke);
  bool hasFeature(const std::string& name) const { return features_.count(name) > 0; }

  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<Waker> waker_;
  ControlChannel control_;
  Pipelining pipelining_;
  std::set<std::string> features_;
  // The server still owes the final reply of an earlier data command.
  bool awaiting_final_ = false;
  DataStreamImpl* active_stream_ = nullptr;
  // The last listing broke off after its data began (see ListAgain).
  bool list_broke_ = false;
  // The next passive command, and on TLS 1.3 our close_notify, go as soon
  // as a retrieval's data connection is open (On), decided at the end of the
  // first retrieval (Untried). Listings never take them: nothing would tell
  // a listing cut short by them.
  enum class Early { Untried, On, Off };
  Early early_;
  // The running transfer got them at the start of its data.
  bool transfer_early_ = false;
};

/// The stream of one retrieval. It dies with its connection: the
/// connection detaches it first.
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

}  // namespace nozzlefetch::ftp
