#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "ftp/client.h"

namespace nozzlefetch::ftp {

/// Switches that only tests and benchmarks turn; the program uses the defaults.
struct DialKnobs {
  /// Send the next passive command before the previous transfer's final
  /// reply, where the server passes the probe after login.
  bool pipelining = true;
  /// Send the next passive command, and on TLS 1.3 our close_notify, as soon
  /// as a retrieval's data connection is open; on TLS 1.3 only where the end
  /// of the first retrieval shows that the server holds its FIN for it.
  bool early_close = true;
};

/// Dial with knobs.
base::Result<std::unique_ptr<Connection>> dialWithKnobs(const std::string& address,
                                                         const TlsSettings& tls,
                                                         std::chrono::nanoseconds timeout,
                                                         std::stop_token stop, const DialKnobs& knobs);

/// Whether `connection` (made by Dial) pipelines its passive commands now.
bool pipeliningOn(const Connection& connection);
/// Whether `connection` (made by Dial) now sends the next passive command,
/// and on TLS 1.3 closes its side, as soon as a retrieval's data connection
/// is open.
bool earlyCloseOn(const Connection& connection);

}  // namespace nozzlefetch::ftp
