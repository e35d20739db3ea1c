#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "cli/options.h"
#include "ftp/client.h"

namespace nozzlefetch::cli {

/// Opens the connection; the real one is ftp::Dial, tests pass a fake.
using Dialer = std::function<base::Result<std::unique_ptr<ftp::Connection>>(
    const std::string& address, const ftp::TlsSettings& tls, std::chrono::nanoseconds timeout)>;

/// runPass with its outside world injected: the dialer, the logger for the
/// driver's and the engine's log lines, and the descriptor of the summary.
int runPassWith(const Options& options, const std::string& address, const ftp::TlsSettings& tls,
                const Dialer& dial, base::Logger& logger, int summaryFd);

}  // namespace nozzlefetch::cli
