// The dashboard of the real program on a pseudo-terminal in the situations
// real terminals produce: a terminal that takes no output, a background job,
// a flood of input, a terminal that cannot address the cursor.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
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
#ifdef NOZZLEFETCH_TEST_EMULATED
  GTEST_SKIP() << "qemu-user does not pass on the TIOCGDEV ioctl, by which the program tells "
                  "that /dev/tty is the terminal it may not open by its name";
#endif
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

// The bytes that end the screen: SGR 0, bracketed paste off, autowrap on,
// cursor shown, the normal screen.
constexpr std::string_view kLeaveBytes = "\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";

// `text` with its line feeds as a cooked terminal sends them on.
std::string onTerminal(std::string_view text) {
  std::string sent;
  for (const char c : text) sent += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return sent;
}

// Every escape sequence before `end` is whole (a frame cut inside one would
// run into the next), and each synchronized update that opens is closed.
::testing::AssertionResult wholeEscapes(const std::string& bytes, std::size_t end) {
  bool inUpdate = false;
  for (std::size_t at = bytes.find('\x1b'); at < end; at = bytes.find('\x1b', at + 1)) {
    if (bytes.compare(at, 2, "\x1b[") != 0) {
      return ::testing::AssertionFailure() << "not a CSI at byte " << at;
    }
    std::size_t final = at + 2;
    while (final < end && (bytes[final] < 0x40 || bytes[final] > 0x7e)) {
      if (bytes[final] == '\x1b') return ::testing::AssertionFailure() << "cut at byte " << at;
      ++final;
    }
    if (final >= end) return ::testing::AssertionFailure() << "cut at the end, byte " << at;
    const std::string sequence = bytes.substr(at, final + 1 - at);
    if (sequence == "\x1b[?2026h" || sequence == "\x1b[?2026l") {
      if (inUpdate == (sequence == "\x1b[?2026h")) {
        return ::testing::AssertionFailure() << "unpaired " << sequence.substr(1) << " at " << at;
      }
      inUpdate = !inUpdate;
    }
  }
  if (inUpdate) return ::testing::AssertionFailure() << "an update left open";
  return ::testing::AssertionSuccess();
}

// What a terminal makes of `bytes`: the rows of a tmux pane of 80 ×
// `height` they were played into (trailing empty ones dropped) and, with
// `modes`, its flags "alternate_on cursor_flag wrap_flag".
std::vector<std::string> replayed(const std::string& bytes, const std::string& file, int height,
                                  std::string* modes = nullptr) {
  putFile(file, bytes);
  const std::string done = file + ".done";
  fs::remove(done);
  TmuxSession pane(80, height,
                   "cat " + shellQuote(file) + "; touch " + shellQuote(done) + "; exec sleep 3600");
  const auto limit = Clock::now() + seconds(20);
  while (!fs::exists(done) && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(20));
  // tmux reads the pane behind its writer: the screen once it stays the same.
  std::string screen = pane.screen();
  for (std::string before; screen != before;) {
    before = screen;
    std::this_thread::sleep_for(milliseconds(200));
    screen = pane.screen();
  }
  if (modes != nullptr) *modes = pane.format("#{alternate_on} #{cursor_flag} #{wrap_flag}");
  std::vector<std::string> rows = linesOf(screen);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// A pass on a terminal that reads slowly, or not at all for a while: the
// program ends at its usual pace with QUIT; whenever the terminal reads
// again it gets the last frames whole, then the complete leave bytes, then
// the driver's lines. Played into a terminal, that leaves the normal screen
// with the cursor and autowrap on and the summary; played into one without
// an alternate screen, the last frame stays and the summary starts below it.
TEST(TerminalSituations, SlowOrPausedTerminalGetsTheLeaveBytesAndTheSummaryLast) {
  struct Case {
    const char* name;
    int rate;        // bytes a second read while the program runs; 0: none
    bool terminate;  // SIGTERM once a transfer runs
  };
  const std::vector<Case> cases = {
      {"500 B/s", 500, false},     {"1000 B/s", 1000, false}, {"5000 B/s", 5000, false},
      {"20000 B/s", 20000, false}, {"paused", 0, false},      {"SIGTERM, paused", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    const int files = c.terminate ? 1 : 12;
    for (int i = 0; i < files; ++i) {
      putFile(served.path() + "/plate" + std::to_string(i) + ".gcode",
              pattern(c.terminate ? 4 * 1024 * 1024 : 100000, i));
    }
    auto server = startSim(served.path(), {"--rate", "400000"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    PtyProgram program(toolOnPty(*server, out));
    ASSERT_TRUE(program.started());
    std::optional<Clock::time_point> ended;  // the pass, or the signal
    if (c.terminate) {
      ASSERT_TRUE(transferUnderWay(out));
      ASSERT_TRUE(terminalFull(program));
      ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
      ended = Clock::now();
    }
    const std::string last = out + "/plate" + std::to_string(files - 1) + ".gcode";
    const auto limit = Clock::now() + seconds(60);
    while (!program.ended() && Clock::now() < limit) {
      if (c.rate > 0) program.readUpTo(static_cast<std::size_t>(c.rate / 50), 0);
      std::this_thread::sleep_for(milliseconds(20));
      if (!ended && fs::exists(last)) ended = Clock::now();
    }
    const int status = program.finish(seconds(0), /*readOutput=*/false);
    ASSERT_TRUE(WIFEXITED(status)) << "still running (status " << status << ")";
    ASSERT_TRUE(ended);
    // A generous bound that only catches waiting for the terminal.
    std::printf("[ figure   ] %s: ended %.2f s after the %s\n", c.name, secondsSince(*ended),
                c.terminate ? "signal" : "pass");
    EXPECT_LT(secondsSince(*ended), 5.0);
    EXPECT_EQ(WEXITSTATUS(status), c.terminate ? 1 : 0);
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
    if (c.terminate) {
      EXPECT_TRUE(partFilesOf(local.path()).empty());
    } else {
      EXPECT_EQ(treeOf(out), treeOf(served.path()));
    }
    if (c.rate == 0) {
      // It really wrote more than the terminal would take.
      EXPECT_GE(program.unread(), 4000);
      std::this_thread::sleep_for(seconds(3));
    }
    // Now the terminal reads all it is given.
    while (program.readUpTo(4096, 1500) > 0) {
    }
    const std::string& got = program.output();
    const std::size_t leave = got.rfind(kLeaveBytes);
    ASSERT_NE(leave, std::string::npos) << "no leave bytes in " << got.size() << " bytes";
    EXPECT_TRUE(wholeEscapes(got, leave));
    const std::string after = got.substr(leave + kLeaveBytes.size());
    if (c.terminate) {
      // A dated log line, then the summary of a pass that never listed.
      const std::string failed = "dump failed: context canceled\r\n";
      const std::size_t at = after.find(failed);
      ASSERT_NE(at, std::string::npos) << after;
      EXPECT_EQ(at, std::string("YYYY/MM/DD HH:MM:SS ").size()) << after;
      EXPECT_EQ(after.substr(at + failed.size()), onTerminal(summary(0, 0, 0, "")));
    } else {
      EXPECT_EQ(after, onTerminal(summary(files, files, 0, out)));
    }

    const std::string file = local.path() + "/got";
    std::string modes;
    const std::vector<std::string> shown = replayed(got, file, 24, &modes);
    EXPECT_EQ(modes, "0 1 1") << "alternate_on cursor_flag wrap_flag";
    EXPECT_TRUE(!shown.empty() && shown.back().rfind("  Zielordner:", 0) == 0)
        << ::testing::PrintToString(shown);

    // Without an alternate screen (GNU screen's default, the Linux console):
    // the last frame as it was, then the driver's lines below it.
    std::string normalOnly = got;
    for (const std::string_view mode : {"\x1b[?1049h", "\x1b[?1049l"}) {
      for (std::size_t at; (at = normalOnly.find(mode)) != std::string::npos;) {
        normalOnly.erase(at, mode.size());
      }
    }
    const std::size_t below = got.rfind("\x1b[0m\x1b[", leave - 1);
    ASSERT_NE(below, std::string::npos);
    const std::vector<std::string> frame = replayed(got.substr(0, below), file, 24);
    std::vector<std::string> kept = replayed(normalOnly, file, 40);
    const std::string firstLine = c.terminate ? "dump failed" : "Summary:";
    const auto first = std::find_if(kept.begin(), kept.end(), [&](const std::string& row) {
      return row.find(firstLine) != std::string::npos;
    });
    ASSERT_NE(first, kept.end()) << ::testing::PrintToString(kept);
    kept.erase(first, kept.end());
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    EXPECT_EQ(kept, frame);
  }
}

// Stopped (SIGTSTP, Ctrl+Z) while its terminal takes nothing: the stopped
// process cannot write, so the leave bytes must reach the terminal before
// the shell's "Stopped" line, or the shell is left on the dashboard's screen.
TEST(TerminalSituations, StoppedWhileTheTerminalTakesNothingLeavesTheScreenFirst) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/big.bin", pattern(4 * 1024 * 1024, 6));
  auto server = startSim(served.path(), {"--rate", "200000"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  PtyProgram program(interactiveShell());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitFor("prompt> "));
  program.type(toolCommandLine(*server, out) + "\n");
  ASSERT_TRUE(transferUnderWay(out));
  ASSERT_TRUE(terminalFull(program));
  const std::string children = readFile("/proc/" + std::to_string(program.pid()) + "/task/" +
                                        std::to_string(program.pid()) + "/children");
  const pid_t tool = static_cast<pid_t>(std::atoi(children.c_str()));
  ASSERT_GT(tool, 0) << children;
  ASSERT_EQ(::kill(tool, SIGTSTP), 0);
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(program.waitFor("Stopped"));
  ASSERT_TRUE(program.waitFor("prompt> ", program.output().rfind("Stopped")));
  const std::string& got = program.output();
  const std::size_t stopped = got.rfind("Stopped");
  ASSERT_NE(stopped, std::string::npos);
  const std::size_t leave = got.rfind(kLeaveBytes, stopped);
  ASSERT_NE(leave, std::string::npos) << "no leave bytes before the shell's line";
  EXPECT_TRUE(wholeEscapes(got, leave));
  EXPECT_EQ(got.find("\x1b[?1049h", leave), std::string::npos);
  program.type("kill %1\n");
  program.type("wait; exit\n");
  EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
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

// The state letter of process `pid` ("R", "S", "T" stopped, "Z" ended but
// not reaped), or empty when it is gone.
std::string processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// The children of process `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  const std::string listed = readFile("/proc/" + std::to_string(pid) + "/task/" +
                                      std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = listed.find(' ', at);
    const std::string word = listed.substr(at, end - at);
    if (!word.empty()) children.push_back(static_cast<pid_t>(std::atoi(word.c_str())));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return children;
}

// Polls until `done` holds; false after `limit`.
template <class Predicate>
bool eventually(Predicate done, seconds limit = seconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

// Ctrl+Z however the program was started: the terminal's suspend key stops
// the whole job, so the program stops its process group, not only itself:
// a shell or a wrapper between it and the interactive shell would otherwise
// wait for it for ever, and the shell would never get the terminal back.
// The prompt comes back, fg brings the dashboard back (repainted), q ends
// the run with QUIT. Keys typed together with Ctrl+Z are dropped, as the
// terminal drops them when it stops a job; without an alternate screen the
// shell's lines start below the dashboard's last row.
TEST(TerminalSituations, CtrlZStopsTheWholeJobHoweverTheProgramWasStarted) {
  struct Case {
    const char* name;
    std::string launcher;  // "$TOOL" stands for the program's command line
    std::string suspendKeys = "C-z";
    bool alternateScreen = true;
  };
  const std::vector<Case> cases = {
      {"bash job", "$TOOL"},
      {"sh -c", "sh -c '$TOOL; exit $?'"},
      {"wrapper script", "$WRAPPER $TOOL"},
      {"timeout --foreground", "timeout --foreground 900 $TOOL"},
      {"Ctrl+Z and q typed together, sh -c", "sh -c '$TOOL; exit $?'", "\x1aq"},
      {"no alternate screen", "$TOOL", "C-z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(8 * 1024 * 1024, 5));
    auto server = startSim(served.path(), {"--rate", "100000"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    const std::string wrapper = local.path() + "/wrapper";
    putFile(wrapper, "#!/bin/sh\n\"$@\"\nstatus=$?\necho wrapped\nexit $status\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    // Inside single quotes for sh -c, the tool's own quoting is undone by
    // the outer shell first: a path without quotes or spaces keeps both
    // readings the same.
    std::string tool = toolBinary();
    for (const std::string& arg : toolArgs(*server, out)) tool += " " + arg;
    std::string line = c.launcher;
    line.replace(line.find("$TOOL"), 5, tool);
    if (const std::size_t at = line.find("$WRAPPER"); at != std::string::npos) {
      line.replace(at, 8, wrapper);
    }
    TmuxSession tmux(120, 36, "env PS1='prompt> ' HISTFILE=/dev/null bash --norc --noprofile -i");
    if (!c.alternateScreen) tmux.setWindowOption("alternate-screen", "off");
    ASSERT_TRUE(tmux.waitForScreen("prompt>")) << tmux.screen();
    tmux.sendKeys({"LC_ALL=C.UTF-8 " + line + " 2>" + shellQuote(local.path() + "/stderr"),
                   "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("nozzlefetch v1.0.0")) << tmux.screen();
    ASSERT_TRUE(transferUnderWay(out));
    if (c.suspendKeys == "C-z") {
      tmux.sendKeys({"C-z"});
    } else {
      // Both bytes in one write, so the program reads them together.
      tmux.sendKeys({"-l", c.suspendKeys});
    }
    ASSERT_TRUE(tmux.waitForScreen("Stopped")) << tmux.screenWithHistory();
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> rows = linesOf(tmux.screen());
      const auto last = std::find_if(rows.rbegin(), rows.rend(),
                                     [](const std::string& row) { return !row.empty(); });
      return last != rows.rend() && *last == "prompt>";
    })) << tmux.screenWithHistory();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    if (!c.alternateScreen) {
      // The dashboard's rows stay whole; the shell's lines come below them.
      const std::vector<std::string> rows = linesOf(tmux.screenWithHistory());
      const auto header = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return row.find("nozzlefetch v1.0.0") != std::string::npos;
      });
      const auto stopped = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return row.find("Stopped") != std::string::npos;
      });
      ASSERT_NE(stopped, rows.end());
      EXPECT_LT(header, stopped) << ::testing::PrintToString(rows);
      for (auto row = stopped; row != rows.end(); ++row) {
        EXPECT_EQ(row->find("\u2502"), std::string::npos)
            << "the shell wrote over the dashboard: " << ::testing::PrintToString(rows);
      }
      auto above = stopped;
      while (above != rows.begin() && (above - 1)->empty()) --above;
      ASSERT_NE(above, rows.begin());
      std::string shown;
      for (const std::string& row : rows) shown += row + "\n";
      EXPECT_EQ((above - 1)->rfind("\u2570", 0), 0u)
          << "the row above the shell's is not the frame's last:\n" << shown;
    }
    tmux.sendKeys({"fg", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("nozzlefetch v1.0.0")) << tmux.screen();
    if (c.alternateScreen) {
      EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
    }
    // Still running a while after fg: no key typed before the stop acted.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_NE(tmux.screen().find("nozzlefetch v1.0.0"), std::string::npos) << tmux.screen();
    EXPECT_EQ(server->log().find("QUIT"), std::string::npos) << "the pass ended after fg";
    tmux.sendKeys({"q"});
    ASSERT_TRUE(server->waitForLog("QUIT", seconds(20))) << server->log();
    // The shell reads the next line once the job is over.
    ASSERT_TRUE(tmux.waitForScreen("Zielordner")) << tmux.screen();
    tmux.sendKeys({"echo \"code\"\"=$?\"", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("code=1", seconds(30))) << tmux.screen();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    EXPECT_TRUE(partFilesOf(local.path()).empty());
    const std::vector<std::string> log = logLines(readFile(local.path() + "/stderr"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "dump failed: context canceled");
  }
}

// What a paused terminal got once it reads again: all of it, then the
// last frames whole, the leave bytes, and after them the driver's lines of a
// quit pass; played into a terminal, that leaves it whole.
void expectLeftWholeWithTheQuitSummary(PtyProgram& program, const std::string& file) {
  while (program.readUpTo(4096, 1500) > 0) {
  }
  const std::string& got = program.output();
  const std::size_t leave = got.rfind(kLeaveBytes);
  ASSERT_NE(leave, std::string::npos) << "no leave bytes in " << got.size() << " bytes";
  EXPECT_TRUE(wholeEscapes(got, leave));
  const std::string after = got.substr(leave + kLeaveBytes.size());
  const std::string failed = "dump failed: context canceled\r\n";
  const std::size_t at = after.find(failed);
  ASSERT_NE(at, std::string::npos) << after;
  EXPECT_EQ(at, std::string("YYYY/MM/DD HH:MM:SS ").size()) << after;
  EXPECT_EQ(after.substr(at + failed.size()), onTerminal(summary(0, 0, 0, "")));
  std::string modes;
  const std::vector<std::string> shown = replayed(got, file, 24, &modes);
  EXPECT_EQ(modes, "0 1 1") << "alternate_on cursor_flag wrap_flag";
  EXPECT_TRUE(!shown.empty() && shown.back().rfind("  Zielordner:", 0) == 0)
      << ::testing::PrintToString(shown);
}

// Makes the program fill all the room the kernel has for the terminal's
// output (tens of kilobytes past what the reading side holds): resized over
// and over, it repaints whole screens.
void fillTerminal(const PtyProgram& program) {
  for (int i = 0; i < 40; ++i) {
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(i % 2 == 0 ? 120 : 100);
    size.ws_row = static_cast<unsigned short>(i % 2 == 0 ? 40 : 30);
    ::ioctl(program.master(), TIOCSWINSZ, &size);
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// A termination signal right after q while the terminal takes nothing
// (Ctrl+S, a stalled link): the dashboard is leaving then, and the signal
// must not end the process before its leave bytes and lines were handed
// off. It acts once they were: the process ends by it, or, when it came
// before the loop took the q, as the quit it is there.
TEST(TerminalSituations, TerminationSignalRightAfterQuitOnAPausedTerminal) {
  for (const int delayMillis : {20, 100, 200}) {
    SCOPED_TRACE(std::to_string(delayMillis) + " ms");
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(4 * 1024 * 1024, 5));
    // A server slow to answer QUIT keeps the end of the run, after the
    // dashboard left, open long enough for the signal to land in it.
    auto server = startSim(served.path(), {"--rate", "200000", "--delay-reply", "QUIT:600"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    PtyProgram program(toolOnPty(*server, out));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(transferUnderWay(out));
    fillTerminal(program);
    ASSERT_TRUE(terminalFull(program));
    // Stuck for good: leaving no longer waits for it.
    std::this_thread::sleep_for(seconds(1));
    program.type("q");
    std::this_thread::sleep_for(milliseconds(delayMillis));
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    const int status = program.finish(seconds(20), /*readOutput=*/false);
    ASSERT_NE(status, -1) << "still running";
    std::printf("[ figure   ] %s\n", WIFSIGNALED(status) ? "ended by the signal, once handed off"
                                                         : "the signal quit the dashboard");
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 1) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        << "status " << status;
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
    EXPECT_TRUE(partFilesOf(local.path()).empty());
    EXPECT_GE(program.unread(), 4000);
    expectLeftWholeWithTheQuitSummary(program, local.path() + "/got");
  }
}

// `nozzlefetch … 2>&1 | tee run.log` on a paused or slow terminal: tee shows
// the summary on the terminal, so it must get it only once the terminal took
// the dashboard's leave bytes, else it lands on the alternate screen and
// vanishes with it. The log file gets it all the same.
TEST(TerminalSituations, SummaryThroughTeeComesAfterTheLeaveBytes) {
  struct Case {
    const char* name;
    int rate;  // bytes a second read while the program runs; 0: none
  };
  for (const Case& c : {Case{"paused", 0}, Case{"3000 B/s", 3000}}) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    const int files = 12;
    for (int i = 0; i < files; ++i) {
      putFile(served.path() + "/plate" + std::to_string(i) + ".gcode", pattern(100000, i));
    }
    auto server = startSim(served.path(), {"--rate", "400000"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    const std::string log = local.path() + "/run.log";
    PtyOptions options;
    options.argv = {"/bin/sh", "-c",
                    toolCommandLine(*server, out) + " 2>&1 | tee " + shellQuote(log)};
    PtyProgram program(options);
    ASSERT_TRUE(program.started());
    // Until the program sent QUIT; the pipeline ends only once the terminal
    // took everything, tee's lines last.
    const auto limit = Clock::now() + seconds(60);
    while (!server->waitForLog("QUIT", milliseconds(0)) && Clock::now() < limit) {
      if (c.rate > 0) program.readUpTo(static_cast<std::size_t>(c.rate / 50), 0);
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(server->waitForLog("QUIT", milliseconds(0))) << server->log();
    if (c.rate == 0) {
      std::this_thread::sleep_for(seconds(2));
      EXPECT_GE(program.unread(), 4000);
    }
    const int status = program.finish(seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(treeOf(out), treeOf(served.path()));
    EXPECT_EQ(readFile(log), summary(files, files, 0, out));
    const std::string& got = program.output();
    const std::size_t leave = got.rfind(kLeaveBytes);
    ASSERT_NE(leave, std::string::npos) << "no leave bytes in " << got.size() << " bytes";
    EXPECT_EQ(got.substr(leave + kLeaveBytes.size()), onTerminal(summary(files, files, 0, out)));
  }
}

// Quitting while a file flows (q, Ctrl+C, SIGTERM): the server still gets
// QUIT and a proper end of TLS, also one that got our early close_notify and
// so still owes the transfer's final reply and the reply to the passive
// command sent with it.
TEST(TerminalSituations, QuitDuringATransferReachesTheServer) {
  enum class Server { kEarlyClose, kNoEarlyClose, kVsftpd };
  struct Way {
    const char* name;
    std::string key;  // typed; empty: SIGTERM
  };
  struct Case {
    const char* name;
    Server server;
  };
  for (const Case& c : {Case{"simulated printer, early close_notify", Server::kEarlyClose},
                        Case{"simulated printer, none", Server::kNoEarlyClose},
                        Case{"vsftpd", Server::kVsftpd}}) {
    for (const Way& way : {Way{"q", "q"}, Way{"Ctrl+C", "\x03"}, Way{"SIGTERM", ""}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      TempDir served = tempDir("nf-served");
      TempDir local = tempDir("nf-local");
      // The first file decides on early close_notify; the second is cut.
      putFile(served.path() + "/a.gcode", pattern(1000, 1));
      std::unique_ptr<TestServer> server;
      if (c.server == Server::kVsftpd) {
        // Too large to end before the quit on loopback: vsftpd has no pacing.
        const std::string big = served.path() + "/b.gcode";
        putFile(big, "");
        fs::resize_file(big, 4ULL * 1024 * 1024 * 1024);
        auto started = TestServer::startVsftpd(served.path());
        ASSERT_TRUE(started.ok()) << started.error().message();
        server = std::move(started.value());
      } else {
        putFile(served.path() + "/b.gcode", pattern(8 * 1024 * 1024, 2));
        std::vector<std::string> args = {"--rate", "200000"};
        if (c.server == Server::kNoEarlyClose) args.push_back("--no-close-notify");
        server = startSim(served.path(), args);
      }
      ASSERT_TRUE(server);
      const std::string out = local.path() + "/out";
      PtyProgram program(toolOnPty(*server, out));
      ASSERT_TRUE(program.started());
      ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(out + "/b.gcode.part", ec) > 0 && !ec;
      })) << server->log() << (program.readFor(500), program.output());
      if (way.key.empty()) {
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
      } else {
        program.type(way.key);
      }
      const int status = program.finish(seconds(30));
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
      EXPECT_TRUE(partFilesOf(local.path()).empty());
      if (c.server == Server::kVsftpd) continue;
      const std::string log = server->log();
      const std::size_t retr = log.find("RETR /b.gcode");
      ASSERT_NE(retr, std::string::npos) << log;
      // The case it claims to be: the passive command sent with our
      // close_notify, or not.
      EXPECT_EQ(log.find("# early: EPSV", retr) != std::string::npos,
                c.server == Server::kEarlyClose)
          << log;
      EXPECT_EQ(log.find("# connection ended"), std::string::npos) << log;
    }
  }
}

// The process that writes what a paused terminal has not taken while the
// program is stopped (Ctrl+Z) ends on SIGTERM, SIGINT and SIGHUP like any
// process, although it was made by a program that caught them.
TEST(TerminalSituations, WriterOfAStoppedProgramEndsOnTerminationSignals) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(4 * 1024 * 1024, 6));
    auto server = startSim(served.path(), {"--rate", "200000"});
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    PtyProgram program(interactiveShell());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitFor("prompt> "));
    program.type(toolCommandLine(*server, out) + "\n");
    ASSERT_TRUE(transferUnderWay(out));
    ASSERT_TRUE(terminalFull(program));
    const std::vector<pid_t> shellChildren = childrenOf(program.pid());
    ASSERT_EQ(shellChildren.size(), 1u);
    const pid_t tool = shellChildren[0];
    ASSERT_EQ(::kill(tool, SIGTSTP), 0);
    // Stopped, with its writer waiting for the terminal (nothing is read).
    ASSERT_TRUE(eventually([&] { return processState(tool) == "T"; })) << processState(tool);
    ASSERT_TRUE(eventually([&] { return childrenOf(tool).size() == 1; }));
    const pid_t writer = childrenOf(tool)[0];
    const std::string writing = processState(writer);
    EXPECT_TRUE(writing == "S" || writing == "R" || writing == "D") << writing;
    ASSERT_EQ(::kill(writer, signal), 0);
    EXPECT_TRUE(eventually([&] {
      const std::string state = processState(writer);
      return state.empty() || state == "Z";
    })) << processState(writer);
    program.readFor(300);
    program.type("kill %1\n");
    program.type("wait; exit\n");
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  }
}

}  // namespace
}  // namespace nozzlefetch::integration
