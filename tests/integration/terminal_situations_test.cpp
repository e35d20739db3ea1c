// The dashboard of the real program on a pseudo-terminal in the situations
// real terminals produce: a terminal that takes no output, a background job,
// a flood of input, a terminal that cannot address the cursor.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_program.h"
#include "servers/test_server.h"
#include "sim_run.h"
#include "tmux_session.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testservers::TempDir;
using testservers::TestServer;
using tui::term::testing::PtyOptions;
using tui::term::testing::PtyProgram;
using Clock = std::chrono::steady_clock;

PtyOptions toolOnPty(const TestServer& server, const std::string& out) {
  PtyOptions options;
  options.argv = {toolBinary()};
  for (const std::string& arg : toolArgs(server, out)) options.argv.push_back(arg);
  return options;
}

// An interactive shell on a pseudo-terminal, with a prompt easy to wait for.
PtyOptions interactiveShell() {
  PtyOptions shell;
  shell.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
  shell.env = {{"PS1", "prompt> "}, {"HISTFILE", "/dev/null"}};
  return shell;
}

// The command line of a pass against `server` into `out`, quoted for the shell.
std::string toolCommandLine(const TestServer& server, const std::string& out) {
  std::string line = shellQuote(toolBinary());
  for (const std::string& arg : toolArgs(server, out)) line += " " + shellQuote(arg);
  return line;
}

// Waits until a ".part" file under `out` has some bytes: a transfer runs.
::testing::AssertionResult transferUnderWay(const std::string& out) {
  const auto deadline = Clock::now() + seconds(20);
  while (Clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(out, ec)) {
      if (entry.path().extension() == ".part" && entry.file_size(ec) > 0 && !ec) {
        return ::testing::AssertionSuccess();
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ::testing::AssertionFailure() << "no transfer under way";
}

// Waits until the program has filled the terminal's buffer: what it wrote
// and nobody read stops growing while the dashboard keeps changing.
::testing::AssertionResult terminalFull(const PtyProgram& program) {
  const auto deadline = Clock::now() + seconds(30);
  int last = -1;
  auto steadySince = Clock::now();
  while (Clock::now() < deadline) {
    const int unread = program.unread();
    if (unread != last) {
      last = unread;
      steadySince = Clock::now();
    } else if (unread >= 4000 && Clock::now() - steadySince > milliseconds(1500)) {
      return ::testing::AssertionSuccess() << unread << " bytes unread";
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ::testing::AssertionFailure() << "the terminal never filled: " << last << " bytes";
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A terminal nobody reads (a frozen link): signals still end the run at
// once, with QUIT and without a ".part" file.
TEST(TerminalSituations, SignalsEndARunWhoseTerminalTakesNothing) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(4 * 1024 * 1024, 5));
    auto server = startSim(served.path(), {"--rate", "200000"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    PtyProgram program(toolOnPty(*server, out));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(transferUnderWay(out));
    ASSERT_TRUE(terminalFull(program));
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(program.pid(), signal), 0);
    // A generous bound that only catches a hang; the figure is far lower.
    const int status = program.finish(seconds(10), /*readOutput=*/false);
    ASSERT_TRUE(WIFEXITED(status)) << "still running (status " << status << ")";
    std::printf("[ figure   ] %s ended %.2f s after the signal\n", strsignal(signal),
                secondsSince(sent));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
    EXPECT_TRUE(partFilesOf(local.path()).empty());
  }
}

// The same as a user who may not open the terminal by its name (one switched
// to with su keeps a terminal that root owns): a SIGTERM still ends the run.
TEST(TerminalSituations, SignalEndsARunOfAnotherUserWhoseTerminalTakesNothing) {
  const std::string asNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  if (::getuid() != 0 ||
      std::system((asNobody + "test -x " + shellQuote(toolBinary())).c_str()) != 0) {
    GTEST_SKIP() << "needs root and a binary that others may run";
  }
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  fs::permissions(local.path(), fs::perms::all);
  putFile(served.path() + "/big.bin", pattern(4 * 1024 * 1024, 5));
  auto server = startSim(served.path(), {"--rate", "200000"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  PtyOptions options = toolOnPty(*server, out);
  options.argv.insert(options.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", "--"});
  PtyProgram program(options);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(transferUnderWay(out));
  ASSERT_TRUE(terminalFull(program));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const int status = program.finish(seconds(10), /*readOutput=*/false);
  ASSERT_TRUE(WIFEXITED(status)) << "still running (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  EXPECT_TRUE(partFilesOf(local.path()).empty());
}

TEST(TerminalSituations, PassThatFinishesWhileTheTerminalTakesNothingEndsByItself) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  for (int i = 0; i < 40; ++i) {
    putFile(served.path() + "/plate" + std::to_string(i) + ".gcode", pattern(30000, i));
  }
  auto server = startSim(served.path(), {"--rate", "400000"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  PtyProgram program(toolOnPty(*server, out));
  ASSERT_TRUE(program.started());
  const int status = program.finish(seconds(60), /*readOutput=*/false);
  ASSERT_TRUE(WIFEXITED(status)) << "still running (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // It really wrote more than the terminal would take.
  EXPECT_GE(program.unread(), 4000);
  EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  EXPECT_EQ(treeOf(out), treeOf(served.path()));
}

// `nozzlefetch … &` in an interactive shell: the job waits for the
// foreground without touching the terminal; kill ends it as usual, fg
// brings up the dashboard.
TEST(TerminalSituations, BackgroundJobInAnInteractiveShell) {
  struct Case {
    const char* name;
    std::string command;  // typed once the job's transfer runs
    std::string thenType;  // typed once the command took effect
  };
  const std::vector<Case> cases = {
      {"kill %1", "kill %1\n", ""},
      {"kill -HUP %1", "kill -HUP %1\n", ""},
      {"fg", "fg\n", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(4 * 1024 * 1024, 5));
    auto server = startSim(served.path(), {"--rate", "200000"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    const std::string err = local.path() + "/stderr";
    PtyProgram program(interactiveShell());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitFor("prompt> "));
    const std::string line = toolCommandLine(*server, out);
    program.type(line + " 2>" + shellQuote(err) + " &\n");
    ASSERT_TRUE(transferUnderWay(out));
    program.readFor(300);
    EXPECT_EQ(program.output().find("\x1b[?1049h"), std::string::npos)
        << "the background job took the screen";
    const std::size_t before = program.output().size();
    const auto typed = Clock::now();
    program.type(c.command);
    if (!c.thenType.empty()) {
      ASSERT_TRUE(program.waitFor("\x1b[?1049h", before)) << program.output().substr(before);
      const std::size_t shown = program.output().rfind("\x1b[?1049h");
      program.type(c.thenType);
      ASSERT_TRUE(program.waitFor("prompt> ", shown)) << program.output().substr(shown);
      program.type("echo \"code=$?\"\n");
    } else {
      program.type("wait %1; echo \"code=$?\"\n");
    }
    ASSERT_TRUE(program.waitFor("code=1", before)) << program.output().substr(before);
    std::printf("[ figure   ] %s: the job ended %.2f s after the command\n", c.name,
                secondsSince(typed));
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
    EXPECT_TRUE(partFilesOf(local.path()).empty());
    const std::vector<std::string> log = logLines(readFile(err));
    ASSERT_EQ(log.size(), 1u) << readFile(err);
    EXPECT_EQ(log[0], "dump failed: context canceled");
    program.type("exit\n");
  }
}

// A job in the background of a shell with "stty tostop" whose pass ends
// there: its summary must not stop it on SIGTTOU before the QUIT, where a
// kill would then end it without one.
TEST(TerminalSituations, BackgroundJobWithTostopEndsItsPassByItself) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/plate.gcode", pattern(200000, 3));
  auto server = startSim(served.path(), {"--rate", "400000"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  PtyProgram program(interactiveShell());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitFor("prompt> "));
  const std::string line = toolCommandLine(*server, out);
  program.type("stty tostop; " + line + " &\n");
  // The shell reports a stopped job and wait returns; else the job's code.
  // The typed line is echoed before the shell runs it (and again by its line
  // editor), so it must not contain the text waited for.
  program.type("wait %1; echo \"code\"\"=$?\"\n");
  ASSERT_TRUE(program.waitFor("code=")) << program.output();
  ASSERT_TRUE(program.waitFor("prompt> ", program.output().rfind("code="))) << program.output();
  const std::string after = program.output().substr(program.output().find("wait %1"));
  EXPECT_NE(after.find("code=0"), std::string::npos) << after;
  EXPECT_NE(after.find("Heruntergeladen:   1"), std::string::npos) << after;
  EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  EXPECT_EQ(treeOf(out), treeOf(served.path()));
  program.type("kill -9 %1 2>/dev/null; exit\n");
}

// Eight megabytes of letters (a paste tool, a stuck key over a slow link),
// then q: memory stays small and q acts at once.
TEST(TerminalSituations, QuitActsBehindAFloodOfInput) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/big.bin", pattern(1024 * 1024, 5));
  auto server = startSim(served.path(), {"--stall-after", "100000"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  PtyOptions options = toolOnPty(*server, out);
  // The stalled transfer must outlast the flood, which takes long under
  // the sanitizers.
  options.argv.insert(options.argv.end(), {"--timeout", "10m"});
  PtyProgram program(options);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(transferUnderWay(out));
  const auto flood = Clock::now();
#ifdef __SANITIZE_ADDRESS__
  // A minute and more for eight under the sanitizer: one shows as much.
  program.type(std::string(1024 * 1024, 'a'));
#else
  program.type(std::string(8 * 1024 * 1024, 'a'));
#endif
  const double typing = secondsSince(flood);
  const auto pressed = Clock::now();
  program.type("q");
  const int status = program.finish(seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << "still running (status " << status << ")";
  const double quitting = secondsSince(pressed);
  const long peakKilobytes = program.usage().ru_maxrss;
  std::printf("[ figure   ] input taken in %.2f s, q acted in %.2f s, peak RSS %ld kB\n", typing,
              quitting, peakKilobytes);
  EXPECT_EQ(WEXITSTATUS(status), 1);
#ifndef __SANITIZE_ADDRESS__
  // Generous: the flood once cost 500 MB. (AddressSanitizer keeps up to
  // 256 MB of freed memory in quarantine, so the figure says nothing there.)
  EXPECT_LT(peakKilobytes, 100 * 1024);
#endif
  EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  EXPECT_TRUE(partFilesOf(local.path()).empty());
}

// Plain mode outside UTF-8: on a terminal the log lines and the summary show
// the non-ASCII bytes of names and folders escaped, since an 8-bit terminal
// would take some of them for C1 controls; files get the bytes as they are,
// and so does a terminal in a UTF-8 locale.
TEST(TerminalSituations, PlainModeOnATerminalOutsideUtf8ShowsAscii) {
  struct Case {
    const char* name;
    std::string locale;
    bool toFiles;
    bool escaped;
  };
  const std::vector<Case> cases = {
      {"C, terminal", "C", false, true},
      {"C, files", "C", true, false},
      {"C.UTF-8, terminal", "C.UTF-8", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/B\u00FCcher/\u00E9.gcode", pattern(1000, 1));
    auto server = startSim(served.path(), {"--fail-retr", "/B\u00FCcher/\u00E9.gcode"});
    ASSERT_TRUE(server);
    PtyOptions options = toolOnPty(*server, local.path() + "/ausgabe-\u00FC");
    options.argv.push_back("--notui");
    options.env = {{"LC_ALL", c.locale}};
    if (c.toFiles) {
      options.stdoutFile = local.path() + "/stdout";
      options.stderrFile = local.path() + "/stderr";
    }
    PtyProgram program(options);
    ASSERT_TRUE(program.started());
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string shown = c.toFiles ? readFile(options.stderrFile) + readFile(options.stdoutFile)
                                        : program.output();
    const std::string name =
        c.escaped ? "/B\\xc3\\xbccher/\\xc3\\xa9.gcode" : "/B\u00FCcher/\u00E9.gcode";
    EXPECT_NE(shown.find("download failed for \"" + name + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.escaped ? "ausgabe-\\xc3\\xbc" : "ausgabe-\u00FC"), std::string::npos)
        << shown;
    if (!c.escaped) continue;
    for (const char byte : shown) {
      ASSERT_LT(static_cast<unsigned char>(byte), 0x80) << shown;
    }
  }
}

// Ctrl+Z in the dashboard, in an interactive shell with job control: the job
// stops as any full-screen program's does, with the normal screen back and
// the shell's modes; fg brings the dashboard back, bg lets the pass go on
// undrawn.
TEST(TerminalSituations, CtrlZStopsTheJobInAnInteractiveShell) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    std::string command;  // typed once the job stopped
    int code;
  };
  const std::vector<Case> cases = {
      {"fg, then q", {"--stall-after", "100000"}, "fg", 1},
      {"bg", {"--rate", "400000"}, "bg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(1024 * 1024, 5));
    auto server = startSim(served.path(), c.serverArgs);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    const std::string modes = local.path() + "/modes";
    TmuxSession tmux(120, 36, "env PS1='prompt> ' HISTFILE=/dev/null bash --norc --noprofile -i");
    ASSERT_TRUE(tmux.waitForScreen("prompt>")) << tmux.screen();
    tmux.sendKeys({"stty -g >" + shellQuote(modes + ".before"), "Enter"});
    tmux.sendKeys({"LC_ALL=C.UTF-8 " + toolCommandLine(*server, out) + " 2>" +
                       shellQuote(local.path() + "/stderr"),
                   "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("nozzlefetch v1.0.0")) << tmux.screen();
    ASSERT_TRUE(transferUnderWay(out));
    tmux.sendKeys({"C-z"});
    ASSERT_TRUE(tmux.waitForScreen("Stopped")) << tmux.screen();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    EXPECT_EQ(tmux.format("#{wrap_flag}"), "1");
    tmux.sendKeys({"stty -g >" + shellQuote(modes + ".after"), "Enter"});
    const auto deadline = Clock::now() + seconds(10);
    while (readFile(modes + ".after").empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(readFile(modes + ".after"), readFile(modes + ".before"));
    tmux.sendKeys({c.command, "Enter"});
    if (c.command == "fg") {
      // Repainted: the stopped screen showed the shell, not the header.
      ASSERT_TRUE(tmux.waitForScreen("nozzlefetch v1.0.0")) << tmux.screen();
      EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
      tmux.sendKeys({"q"});
      tmux.sendKeys({"echo \"code\"\"=$?\"", "Enter"});
    } else {
      tmux.sendKeys({"wait %1; echo \"code\"\"=$?\"", "Enter"});
    }
    ASSERT_TRUE(tmux.waitForScreen("code=" + std::to_string(c.code), seconds(30)))
        << tmux.screen();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
    EXPECT_TRUE(partFilesOf(local.path()).empty());
    if (c.code == 0) {
      EXPECT_EQ(treeOf(out), treeOf(served.path()));
    }
  }
}

// Terminals that cannot address the cursor get no dashboard at all.
TEST(TerminalSituations, DumbTerminalIsRefusedNamingNotui) {
  struct Case {
    const char* name;
    std::optional<std::string> term;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TERM=dumb", "dumb", "dump failed: a dumb terminal (TERM=dumb) cannot show the dashboard"},
      {"TERM unset", std::nullopt, "dump failed: a terminal of unknown type (TERM not set)"},
      {"TERM empty", "", "dump failed: a terminal of unknown type (TERM not set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/model.gcode", pattern(1000, 1));
    auto server = startSim(served.path());
    ASSERT_TRUE(server);
    PtyOptions options = toolOnPty(*server, local.path() + "/out");
    options.env = {{"TERM", c.term}};
    PtyProgram program(options);
    ASSERT_TRUE(program.started());
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string& shown = program.output();
    EXPECT_NE(shown.find(c.error), std::string::npos) << shown;
    EXPECT_NE(shown.find("(use --notui for plain log lines)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Dateien gefunden: 0"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  }
}

}  // namespace
}  // namespace nozzlefetch::integration
