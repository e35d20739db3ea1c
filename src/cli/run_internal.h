#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "cli/options.h"
#include "ftp/client.h"
#include "tui/run.h"

namespace nozzlefetch::cli {

/// Opens the connection; the real one is ftp::Dial, tests pass a fake.
using Dialer = std::function<base::Result<std::unique_ptr<ftp::Connection>>(
    const std::string& address, const ftp::TlsSettings& tls, std::chrono::nanoseconds timeout)>;

/// Shows the pass in dashboard mode; the real one is tui::Run.
using Dashboard =
    std::function<tui::Result(std::stop_token ctx, tui::Config cfg, tui::StartFunc start)>;

/// runPass with its outside world injected: the dialer, the dashboard, the
/// logger for the driver's (and in plain mode the engine's) log lines, and
/// the descriptor of the summary.
int runPassWith(const Options& options, const std::string& address, const ftp::TlsSettings& tls,
                const Dialer& dial, const Dashboard& dashboard, base::Logger& logger,
                int summaryFd);

}  // namespace nozzlefetch::cli
