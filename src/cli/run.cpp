#include "cli/run.h"

#include <unistd.h>

#include "cli/logger.h"

namespace nozzlefetch::cli {

std::string formAddress(const std::string& ip, int32_t port) {
  const std::string portText = std::to_string(port);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + portText;
  return ip + ":" + portText;
}

std::optional<Invocation> parseAndCheck(const std::vector<std::string>& args, int errorFd,
                                        base::Logger& logger) {
  Invocation invocation;
  Options& options = invocation.options;
  OptionSet set = makeOptionSet(options, errorFd);
  // A failed parse has already shown the usage once; it is shown again here,
  // as it is (once) for a missing required option.
  if (set.parse(args) != OptionSet::Outcome::kParsed || options.user.empty() ||
      options.pw.empty() || options.ip.empty()) {
    printUsage(errorFd);
    return std::nullopt;
  }
  if (options.port < 1 || options.port > 65535) {
    base::logf(&logger, "invalid --port: %d", options.port);
    return std::nullopt;
  }
  invocation.address = formAddress(options.ip, options.port);
  // The name as given, without brackets; verification stays on unless asked.
  invocation.tls.ServerName = options.ip;
  invocation.tls.InsecureSkipVerify = options.insecureSkipVerify;
  return invocation;
}

// Connecting, logging in and the mirror pass are not part of this build yet;
// it says so instead of pretending to connect.
int runPass(const Options& /*options*/, const std::string& /*address*/,
            const ftp::TlsSettings& /*tls*/) {
  base::logf(&processLogger(), "FTPS connection failed: %s",
             "connecting is not available in this build");
  return kExitFailure;
}

int run(const std::vector<std::string>& args) {
  const std::optional<Invocation> invocation = parseAndCheck(args, STDERR_FILENO, processLogger());
  if (!invocation) return kExitUsage;
  return runPass(invocation->options, invocation->address, invocation->tls);
}

}  // namespace nozzlefetch::cli
