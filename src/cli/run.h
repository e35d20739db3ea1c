#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "cli/options.h"
#include "ftp/client.h"

namespace nozzlefetch::cli {

/// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // connection, login or the pass as a whole
inline constexpr int kExitUsage = 2;    // the command line was wrong
inline constexpr int kExitSomeFilesFailed = 3;

/// A command line that passed every check, and what follows from it.
struct Invocation {
  Options options;
  std::string address;  // "host:port", or "[host]:port" when host holds a ':'
  ftp::TlsSettings tls;
};

/// "ip:port", or "[ip]:port" when `ip` contains a colon (IPv6 literal).
std::string formAddress(const std::string& ip, int32_t port);

/// Parses and checks `args` (program name excluded). Option messages and the
/// usage text go to `errorFd`, the port check's log line to `logger`.
/// nullopt means the command line was wrong (exit code 2); all that had to be
/// said has been written.
std::optional<Invocation> parseAndCheck(const std::vector<std::string>& args, int errorFd,
                                        base::Logger& logger);

/// Everything after the checks: connect, arm the quit step, log in, run the
/// mirror pass and turn its outcome into the exit code. Logs through the
/// process-wide logger; the summary goes to standard output.
int runPass(const Options& options, const std::string& address, const ftp::TlsSettings& tls);

/// The whole run for `args` (program name excluded); returns the exit code.
int run(const std::vector<std::string>& args);

}  // namespace nozzlefetch::cli
