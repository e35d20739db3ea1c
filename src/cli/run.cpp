#include "cli/run.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/strings.h"
#include "base/terminal_output.h"
#include "base/termination_hold.h"
#include "cli/advice.h"
#include "cli/logger.h"
#include "cli/run_internal.h"
#include "cli/summary.h"
#include "downloader/dump.h"
#include "downloader/server_conn.h"
#include "tui/run.h"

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
    base::logf(&logger, base::LogLevel::kError, "invalid --port: %d", options.port);
    return std::nullopt;
  }
  invocation.address = formAddress(options.ip, options.port);
  // The name as given, without brackets; verification stays on unless asked.
  invocation.tls.ServerName = options.ip;
  invocation.tls.InsecureSkipVerify = options.insecureSkipVerify;
  return invocation;
}

namespace {

// Sends QUIT when the run leaves, on every path after a successful connect;
// declared before anything whose output must come first (the summary).
class QuitStep {
 public:
  QuitStep(ftp::Connection& conn, base::Logger& logger) : conn_(conn), logger_(logger) {}
  QuitStep(const QuitStep&) = delete;
  QuitStep& operator=(const QuitStep&) = delete;
  ~QuitStep() {
    base::Status quit = conn_.Quit();
    if (!quit.ok()) {
      base::logf(&logger_, base::LogLevel::kInfo, "FTPS quit failed: %s",
                 base::visible(quit.error().message()).c_str());
    }
  }

 private:
  ftp::Connection& conn_;
  base::Logger& logger_;
};

// Set once no task can use the connection any more: when the last copy of
// the start function is gone, whether it ran or not.
class EngineGone {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return gone_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gone_ = false;
};

// The dashboard's pass over the connection, which it does not own.
// Cancelling the pass's context aborts the FTP operation under way at once.
tui::StartFunc startFunction(ftp::Connection& conn, const std::string& out,
                             std::shared_ptr<void> inUse) {
  return [&conn, out, inUse = std::move(inUse)](std::stop_token ctx,
                                                downloader::EventQueue& events) {
    const std::stop_callback abort(ctx, [&conn] { conn.Cancel(); });
    downloader::FTPServerConn client(conn);
    // Nothing may write to the terminal the dashboard occupies.
    base::DiscardLogger discard;
    downloader::DumpResult result = downloader::DumpWithOptions(ctx, client, out, &discard, &events);
    return tui::Result{std::move(result.Summary), std::move(result.Err)};
  };
}

// The dashboard mode's pass. Waits for the engine task after the dashboard
// closed (a quit key, a signal, no terminal), so the quit step that follows
// has the connection to itself.
downloader::DumpResult dashboardPass(ftp::Connection& conn, const Options& options,
                                     const std::string& address, const Dashboard& dashboard) {
  const tui::Config cfg{"v1.0.0", address, shownUser(options.user), "FTPS (Implicit TLS)"};
  auto gone = std::make_shared<EngineGone>();
  tui::StartFunc start =
      startFunction(conn, options.out, std::shared_ptr<void>(nullptr, [gone](void*) { gone->set(); }));
  tui::Result result = dashboard(std::stop_token{}, cfg, std::move(start));
  gone->wait();
  return {std::move(result.Summary), std::move(result.Err)};
}

// One mirror pass over the logged-in connection.
downloader::DumpResult mirror(ftp::Connection& conn, const Options& options,
                              const std::string& address, base::Logger& logger,
                              const Dashboard& dashboard) {
  if (!options.notui) return dashboardPass(conn, options, address, dashboard);
  downloader::FTPServerConn client(conn);
  return downloader::Dump(std::stop_token{}, client, options.out, &logger);
}

}  // namespace

int runPassWith(const Options& options, const std::string& address, const ftp::TlsSettings& tls,
                const Dialer& dial, const Dashboard& dashboard, base::Logger& logger,
                int summaryFd) {
  base::Result<std::unique_ptr<ftp::Connection>> conn = dial(address, tls, options.timeout);
  if (!conn.ok()) {
    base::logf(&logger, base::LogLevel::kError, "FTPS connection failed: %s",
               connectFailureText(conn.error(), address).c_str());
    return kExitFailure;
  }
  const QuitStep quit(**conn, logger);

  base::Status login = (*conn)->Login(options.user, options.pw);
  if (!login.ok()) {
    base::logf(&logger, base::LogLevel::kError, "FTPS login failed for user %s: %s",
               base::quote(shownUser(options.user)).c_str(),
               base::visible(login.error().message()).c_str());
    return kExitFailure;
  }

  const downloader::DumpResult result = mirror(**conn, options, address, logger, dashboard);
  // In dashboard mode the driver's lines go to the terminal the dashboard
  // used, behind what it has not taken yet, and must not hold up the QUIT
  // and the exit code.
  const bool terminalNeverWaits = !options.notui;
  if (result.Err) {
    base::logf(&logger, base::LogLevel::kError, "dump failed: %s",
               base::visible(result.Err->message()).c_str());
    printSummary(result.Summary, summaryFd, terminalNeverWaits);
    return kExitFailure;
  }
  printSummary(result.Summary, summaryFd, terminalNeverWaits);
  return result.Summary.Failed < 1 ? kExitOk : kExitSomeFilesFailed;
}

int runPass(const Options& options, const std::string& address, const ftp::TlsSettings& tls) {
  // Plain mode waits for a paused terminal (Ctrl+S) as a log should.
  if (!options.notui) processLogger().neverWaitForTerminal();
  const Dialer dial = [](const std::string& addr, const ftp::TlsSettings& settings,
                         std::chrono::nanoseconds timeout) {
    return ftp::Dial(addr, settings, timeout);
  };
  const int code = runPassWith(options, address, tls, dial, tui::Run, processLogger(), STDOUT_FILENO);
  // A slow or paused terminal gets the rest after the program ended. A
  // termination signal that came while the dashboard left acts only now.
  base::TerminalOutput::handOffAll();
  base::TerminationHold::release();
  return code;
}

int run(const std::vector<std::string>& args) {
  const std::optional<Invocation> invocation = parseAndCheck(args, STDERR_FILENO, processLogger());
  if (!invocation) return kExitUsage;
  return runPass(invocation->options, invocation->address, invocation->tls);
}

}  // namespace nozzlefetch::cli
