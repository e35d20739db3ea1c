// The run driver's steps after the checks, with a scripted connection and, in
// the default mode, a stand-in dashboard: which messages, in which order,
// which exit code, and that QUIT comes last.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run.h"
#include "cli/run_internal.h"
#include "servers/certificates.h"

namespace nozzlefetch::cli {
namespace {

// Drives runPassWith with fakes and compares everything it leaves behind: exit code, log lines,
// summary text and the sequence of connection calls. drive() builds the options, a logger, a
// temporary summary file and a dialer whose ScriptedConnection answers from a Script and records
// each call in it. The test, the dialer and the connection share that Script by reference, and its
// call list has no lock, so the comparison relies on the engine task having ended before the
// driver goes on. The tests vary the dashboard: none, one that runs the pass on the calling
// thread, or one that returns before the pass starts.
struct Script {
  std::optional<base::Error> dialError;
  std::optional<base::Error> loginError;
  std::optional<base::Error> listError;  // of the root
  std::vector<ftp::Entry> root;
  std::optional<base::Error> quitError;
  std::vector<std::string> calls;
};

// Each override records its call before it looks at the scripted error, so a refused step still
// shows up in the sequence.
class ScriptedConnection final : public ftp::Connection {
 public:
  explicit ScriptedConnection(Script& script) : script_(script) {}
  base::Status Login(const std::string& user, const std::string&) override {
    script_.calls.push_back("LOGIN " + user);
    if (script_.loginError) return *script_.loginError;
    return {};
  }
  base::Result<ftp::Listing> List(const std::string& path) override {
    script_.calls.push_back("LIST " + path);
    if (script_.listError) return *script_.listError;
    return ftp::Listing{script_.root, true};
  }
  base::Result<std::unique_ptr<ftp::DataStream>> Retr(const std::string& path) override {
    script_.calls.push_back("RETR " + path);
    // Every retrieval fails, so a listed file can only count as failed: a root holding "f" gives 1
    // found, 0 downloaded, 1 failed and exit code 3.
    return base::Error("550 not today");
  }
  base::Status Quit() override {
    script_.calls.push_back("QUIT");
    if (script_.quitError) return *script_.quitError;
    return {};
  }
  void Cancel() override { script_.calls.push_back("CANCEL"); }

 private:
  Script& script_;
};

// Records each log line with its level and whether the summary was out already.
class OrderLogger final : public base::Logger {
 public:
  explicit OrderLogger(int summaryFd) : summaryFd_(summaryFd) {}
  void print(base::LogLevel level, std::string_view message) override {
    // The summary file starts empty and is written through this descriptor, so a size above zero
    // means the summary was out before this line was logged.
    struct stat info {};
    ::fstat(summaryFd_, &info);
    const char* tag = level == base::LogLevel::kError     ? "error: "
                      : level == base::LogLevel::kWarning ? "warning: "
                                                          : "info: ";
    lines.push_back((info.st_size > 0 ? "after summary: " : "") + std::string(tag) +
                    std::string(message));
  }
  std::vector<std::string> lines;

 private:
  int summaryFd_;
};

// Rewinds first because the summary was written through the same open file, which leaves the
// offset at its end. The character stays an int until after the EOF test, so a byte 0xFF does not
// end the loop.
std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string out;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) out += static_cast<char>(c);
  return out;
}

struct Outcome {
  int code;
  std::vector<std::string> log;
  std::string summary;
};

// Plain mode when `dashboard` is empty.
Outcome drive(Script& script, const std::string& out, const Dashboard& dashboard = {},
              const std::string& user = "user") {
  Options options;
  options.user = user;
  options.pw = "secret-code";
  options.out = out;
  options.notui = !dashboard;
  std::FILE* summaryFile = std::tmpfile();
  OrderLogger logger(fileno(summaryFile));
  const Dialer dial = [&](const std::string&, const ftp::TlsSettings&,
                          std::chrono::nanoseconds) -> base::Result<std::unique_ptr<ftp::Connection>> {
    // Recorded before the error check, so a failed connect leaves exactly {"DIAL"}.
    script.calls.push_back("DIAL");
    if (script.dialError) return *script.dialError;
    return std::unique_ptr<ftp::Connection>(std::make_unique<ScriptedConnection>(script));
  };
  const int code =
      runPassWith(options, "127.0.0.1:990", {}, dial, dashboard, logger, fileno(summaryFile));
  // The text has to be read before fclose, which deletes a file made by tmpfile.
  Outcome outcome{code, logger.lines, readAll(summaryFile)};
  std::fclose(summaryFile);
  return outcome;
}

// Compared byte for byte, so the padding counts. Skipped is fixed at 0 because no case here has a
// file to skip.
std::string summaryOf(int found, int downloaded, int failed, const std::string& dir) {
  return "Summary:\n  Dateien gefunden: " + std::to_string(found) +
         "\n  Heruntergeladen:   " + std::to_string(downloaded) +
         "\n  Uebersprungen:     0\n  Fehlgeschlagen:    " + std::to_string(failed) +
         "\n  Zielordner:        " + dir + "\n";
}

// A dashboard whose pass ends by itself: the start function runs at once.
tui::Result passToTheEnd(std::stop_token ctx, tui::Config, tui::StartFunc start) {
  downloader::EventQueue events(256);
  return start(ctx, events);
}

TEST(RunDriver, OutcomesMessagesAndQuitOrder) {
  auto tmp = testservers::TempDir::create("nf-driver");
  ASSERT_TRUE(tmp.ok());
  const std::string out = tmp->path() + "/out";
  struct Case {
    const char* name;
    Script script;
    int code;
    std::vector<std::string> log;
    std::string summary;
    std::vector<std::string> calls;
    // The engine's own lines are not logged in dashboard mode.
    std::optional<std::vector<std::string>> dashboardLog = std::nullopt;
  };
  std::vector<Case> cases;
  {
    // With no connection there is nothing to quit and no pass to sum up: no QUIT, empty summary.
    Case c{"connect fails", {}, 1, {"error: FTPS connection failed: connection refused"}, "",
           {"DIAL"}};
    c.script.dialError = base::Error("connection refused");
    cases.push_back(c);
  }
  {
    // Once connected, QUIT is sent even though the login failed; the summary stays empty because
    // no pass began.
    Case c{"login refused", {}, 1,
           {"error: FTPS login failed for user \"user\": 530 Login incorrect."}, "",
           {"DIAL", "LOGIN user", "QUIT"}};
    c.script.loginError = base::Error("530 Login incorrect.");
    cases.push_back(c);
  }
  {
    // Here the pass had begun, so a summary of zeros with the output folder is printed. The error
    // line lacks the "after summary: " prefix, which pins it before the summary.
    Case c{"root unlistable", {}, 1, {"error: dump failed: list FTP root: 550 denied"},
           summaryOf(0, 0, 0, out), {"DIAL", "LOGIN user", "LIST /", "QUIT"}};
    c.script.listError = base::Error("550 denied");
    cases.push_back(c);
  }
  {
    // A failing QUIT is only an info line after the summary and leaves the exit code at 0.
    Case c{"clean pass, quit fails", {}, 0,
           {"after summary: info: FTPS quit failed: quit: server closed the control connection"},
           summaryOf(0, 0, 0, out), {"DIAL", "LOGIN user", "LIST /", "QUIT"}};
    c.script.quitError = base::Error("quit: server closed the control connection");
    cases.push_back(c);
  }
  {
    Case c{"one file fails", {}, 3,
           {"warning: download failed for \"/f\": retrieve remote file: 550 not today"},
           summaryOf(1, 0, 1, out), {"DIAL", "LOGIN user", "LIST /", "RETR /f", "QUIT"},
           std::vector<std::string>{}};
    c.script.root = {ftp::Entry{"f", ftp::EntryKind::File, 3, {}}};
    cases.push_back(c);
  }
  for (const bool withDashboard : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withDashboard ? " (dashboard)" : " (plain)"));
      // drive() appends to the calls, so each mode needs its own copy; a shared one would carry
      // the plain run's calls into the dashboard run.
      Script script = c.script;
      const Outcome got = drive(script, out, withDashboard ? Dashboard(passToTheEnd) : Dashboard());
      EXPECT_EQ(got.code, c.code);
      // An empty dashboardLog means no lines are expected, while an unset one means the same lines
      // as in plain mode.
      EXPECT_EQ(got.log, withDashboard && c.dashboardLog ? *c.dashboardLog : c.log);
      EXPECT_EQ(got.summary, c.summary);
      EXPECT_EQ(script.calls, c.calls);
    }
  }
}

TEST(RunDriver, DashboardGetsItsConfiguration) {
  auto tmp = testservers::TempDir::create("nf-driver");
  ASSERT_TRUE(tmp.ok());
  std::optional<tui::Config> seen;
  const Dashboard dashboard = [&](std::stop_token ctx, tui::Config cfg, tui::StartFunc start) {
    seen = cfg;
    return passToTheEnd(ctx, cfg, std::move(start));
  };
  Script script;
  EXPECT_EQ(drive(script, tmp->path() + "/out", dashboard).code, 0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Version, "v1.0.0");
  EXPECT_EQ(seen->Addr, "127.0.0.1:990");
  EXPECT_EQ(seen->User, "user");
  EXPECT_EQ(seen->Protocol, "FTPS (Implicit TLS)");

  // A user name that sets the password is shown hidden, and still sent as given.
  Script assigned;
  // A fresh Script keeps the first run's calls out, so index 1 is this run's login; the dashboard
  // overwrites `seen` with the new configuration.
  EXPECT_EQ(drive(assigned, tmp->path() + "/out2", dashboard, "--pw=secret").code, 0);
  EXPECT_EQ(seen->User, "--pw=***");
  EXPECT_EQ(assigned.calls.front(), "DIAL");
  EXPECT_EQ(assigned.calls.at(1), "LOGIN --pw=secret");
}

// A dashboard that closes before the pass returned, as after a quit key, a
// signal or with no terminal: it leaves the engine task running (late, with
// a context that is cancelled or not) and returns the empty summary with its
// error. The driver must wait for that task before it sends QUIT.
Dashboard closingEarly(base::Error err, bool cancelled) {
  // Everything is captured by value or moved because the thread outlives this call. It is
  // detached, so only the driver's own wait keeps drive()'s locals alive while start runs.
  return [err, cancelled](std::stop_token, tui::Config, tui::StartFunc start) {
    std::thread([start = std::move(start), cancelled] {
      // Gives the driver time to return from the dashboard first; without its wait, QUIT would
      // then be recorded ahead of the pass's calls.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::stop_source ctx;
      // Requested before start, so the pass begins cancelled: CANCEL is recorded and LIST is not.
      if (cancelled) ctx.request_stop();
      downloader::EventQueue events(256);
      (void)start(ctx.get_token(), events);
    }).detach();
    return tui::Result{{}, err};
  };
}

TEST(RunDriver, DashboardClosedBeforeThePassReturned) {
  auto tmp = testservers::TempDir::create("nf-driver");
  ASSERT_TRUE(tmp.ok());
  const std::string out = tmp->path() + "/out";
  struct Case {
    const char* name;
    Dashboard dashboard;
    std::string log;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"quit key", closingEarly(base::cancelledError(), true),
       "error: dump failed: context canceled",
       {"DIAL", "LOGIN user", "CANCEL", "QUIT"}},
      {"no terminal", closingEarly(base::Error("no terminal available (use --notui)"), false),
       "error: dump failed: no terminal available (use --notui)",
       {"DIAL", "LOGIN user", "LIST /", "QUIT"}},
      {"interrupt",
       closingEarly(base::Error("program was killed: program was interrupted"), false),
       "error: dump failed: program was killed: program was interrupted",
       {"DIAL", "LOGIN user", "LIST /", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    const Outcome got = drive(script, out, c.dashboard);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.log, std::vector<std::string>{c.log});
    // The empty folder shows that the summary comes from the dashboard's own result: the late pass
    // would have named the output folder.
    EXPECT_EQ(got.summary, summaryOf(0, 0, 0, ""));
    EXPECT_EQ(script.calls, c.calls);
  }
}

}  // namespace
}  // namespace nozzlefetch::cli
