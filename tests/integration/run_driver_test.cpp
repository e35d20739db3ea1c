// The run driver's steps after the checks, with a scripted connection: which
// messages, in which order, which exit code, and that QUIT comes last.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run.h"
#include "cli/run_internal.h"
#include "servers/certificates.h"

namespace nozzlefetch::cli {
namespace {

struct Script {
  std::optional<base::Error> dialError;
  std::optional<base::Error> loginError;
  std::optional<base::Error> listError;  // of the root
  std::vector<ftp::Entry> root;
  std::optional<base::Error> quitError;
  std::vector<std::string> calls;
};

class ScriptedConnection final : public ftp::Connection {
 public:
  explicit ScriptedConnection(Script& script) : script_(script) {}
  base::Status Login(const std::string& user, const std::string&) override {
    script_.calls.push_back("LOGIN " + user);
    if (script_.loginError) return *script_.loginError;
    return {};
  }
  base::Result<std::vector<ftp::Entry>> List(const std::string& path) override {
    script_.calls.push_back("LIST " + path);
    if (script_.listError) return *script_.listError;
    return script_.root;
  }
  base::Result<std::unique_ptr<ftp::DataStream>> Retr(const std::string& path) override {
    script_.calls.push_back("RETR " + path);
    return base::Error("550 not today");
  }
  base::Status Quit() override {
    script_.calls.push_back("QUIT");
    if (script_.quitError) return *script_.quitError;
    return {};
  }
  void Cancel() override {}

 private:
  Script& script_;
};

// Records each log line together with whether the summary was out already.
class OrderLogger final : public base::Logger {
 public:
  explicit OrderLogger(int summaryFd) : summaryFd_(summaryFd) {}
  void print(std::string_view message) override {
    struct stat info {};
    ::fstat(summaryFd_, &info);
    lines.push_back((info.st_size > 0 ? "after summary: " : "") + std::string(message));
  }
  std::vector<std::string> lines;

 private:
  int summaryFd_;
};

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

Outcome drive(Script& script, const std::string& out) {
  Options options;
  options.user = "user";
  options.pw = "secret-code";
  options.out = out;
  std::FILE* summaryFile = std::tmpfile();
  OrderLogger logger(fileno(summaryFile));
  const Dialer dial = [&](const std::string&, const ftp::TlsSettings&,
                          std::chrono::nanoseconds) -> base::Result<std::unique_ptr<ftp::Connection>> {
    script.calls.push_back("DIAL");
    if (script.dialError) return *script.dialError;
    return std::unique_ptr<ftp::Connection>(std::make_unique<ScriptedConnection>(script));
  };
  const int code = runPassWith(options, "127.0.0.1:990", {}, dial, logger, fileno(summaryFile));
  Outcome outcome{code, logger.lines, readAll(summaryFile)};
  std::fclose(summaryFile);
  return outcome;
}

std::string summaryOf(int found, int downloaded, int failed, const std::string& dir) {
  return "Summary:\n  Dateien gefunden: " + std::to_string(found) +
         "\n  Heruntergeladen:   " + std::to_string(downloaded) +
         "\n  Uebersprungen:     0\n  Fehlgeschlagen:    " + std::to_string(failed) +
         "\n  Zielordner:        " + dir + "\n";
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
  };
  std::vector<Case> cases;
  {
    Case c{"connect fails", {}, 1, {"FTPS connection failed: connection refused"}, "", {"DIAL"}};
    c.script.dialError = base::Error("connection refused");
    cases.push_back(c);
  }
  {
    Case c{"login refused", {}, 1, {"FTPS login failed for user \"user\": 530 Login incorrect."},
           "", {"DIAL", "LOGIN user", "QUIT"}};
    c.script.loginError = base::Error("530 Login incorrect.");
    cases.push_back(c);
  }
  {
    Case c{"root unlistable", {}, 1, {"dump failed: list FTP root: 550 denied"},
           summaryOf(0, 0, 0, out), {"DIAL", "LOGIN user", "LIST /", "QUIT"}};
    c.script.listError = base::Error("550 denied");
    cases.push_back(c);
  }
  {
    Case c{"clean pass, quit fails", {}, 0,
           {"after summary: FTPS quit failed: quit: server closed the control connection"},
           summaryOf(0, 0, 0, out), {"DIAL", "LOGIN user", "LIST /", "QUIT"}};
    c.script.quitError = base::Error("quit: server closed the control connection");
    cases.push_back(c);
  }
  {
    Case c{"one file fails", {}, 3,
           {"download failed for \"/f\": retrieve remote file: 550 not today"},
           summaryOf(1, 0, 1, out), {"DIAL", "LOGIN user", "LIST /", "RETR /f", "QUIT"}};
    c.script.root = {ftp::Entry{"f", ftp::EntryKind::File, 3, {}}};
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = drive(c.script, out);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.log, c.log);
    EXPECT_EQ(got.summary, c.summary);
    EXPECT_EQ(c.script.calls, c.calls);
  }
}

}  // namespace
}  // namespace nozzlefetch::cli
