#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "ftp/entry.h"
#include "ftp/stream.h"

namespace nozzlefetch::ftp {

/// TLS settings of a connection: TLS 1.2 minimum, no maximum, default ciphers.
struct TlsSettings {
  /// The --ip value as given: checked as a DNS name, or against IP SANs when
  /// it is an IP literal. SNI is sent for DNS names only.
  std::string ServerName;
  bool InsecureSkipVerify = false;
};

/// A logged-in (or about to be) FTPS connection with implicit TLS. Blocking
/// and sequential: one thread at a time. cancel() may be called from any
/// thread and makes a blocked or later operation fail promptly.
class Connection {
 public:
  virtual ~Connection() = default;

  /// USER / PASS, FEAT, TYPE I, OPTS UTF8 ON (if listed), PBSZ 0, PROT P.
  virtual base::Status Login(const std::string& user, const std::string& password) = 0;
  /// The entries of a directory over a new protected data connection (MLSD
  /// or LIST), and whether the server ended that data with close_notify.
  virtual base::Result<Listing> List(const std::string& path) = 0;
  /// RETR from offset 0 over a new protected data connection.
  virtual base::Result<std::unique_ptr<DataStream>> Retr(const std::string& path) = 0;
  /// The last retrieval failed. When what this connection sends early (the
  /// next passive command, our close_notify) may be why, it is sent only
  /// after the data from now on and true is returned, unless the connection
  /// broke: the file deserves one more try.
  virtual bool RetryWithoutEarlyClose() { return false; }
  /// The last listing failed once its data had begun to flow (the data
  /// connection broke, or the final reply was 4xx) and the control
  /// connection is still in step: the folder deserves one more reading.
  virtual bool ListAgain() const { return false; }
  /// Sends QUIT without waiting for the reply, then closes the connection.
  virtual base::Status Quit() = 0;
  /// Aborts whatever blocks now or later; safe from any thread.
  virtual void Cancel() = 0;
};

/// Connects to `address` ("host:port" or "[v6]:port") with implicit TLS and
/// reads the 220 greeting. `timeout` bounds connecting and the handshake
/// (the first connect also by 30 s); each reply is due within it after its
/// command (a transfer's after the end of its data), and each wait for data.
/// Zero or negative means no limit for data; replies are then still due
/// within five minutes. `stop` aborts a blocked connect.
base::Result<std::unique_ptr<Connection>> Dial(const std::string& address,
                                                const TlsSettings& tls,
                                                std::chrono::nanoseconds timeout,
                                                std::stop_token stop = {});

}  // namespace nozzlefetch::ftp
