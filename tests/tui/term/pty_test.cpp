// The counter program (counter_main.cpp) on a pseudo-terminal: keys, resize,
// signals and a redirected standard output; every way out must give the
// terminal back exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "pty_program.h"

namespace nozzlefetch::tui::term {
namespace {

using namespace std::chrono_literals;
using testing::PtyOptions;
using testing::PtyProgram;
using testing::sameModes;
using testing::shellModes;

constexpr const char* kCounter = NOZZLEFETCH_TERM_COUNTER;

// Whether every `on` is followed by an `off` before the next `on`, and the
// last one is switched off; at least once.
::testing::AssertionResult paired(const std::string& output, const std::string& mode) {
  const std::string on = "\x1b[?" + mode + "h";
  const std::string off = "\x1b[?" + mode + "l";
  bool open = false;
  int pairs = 0;
  for (std::size_t at = 0; at < output.size(); ++at) {
    if (output.compare(at, on.size(), on) == 0) {
      if (open) return ::testing::AssertionFailure() << mode << " switched on twice";
      open = true;
    } else if (output.compare(at, off.size(), off) == 0) {
      if (!open) return ::testing::AssertionFailure() << mode << " switched off while off";
      open = false;
      ++pairs;
    }
  }
  if (open) return ::testing::AssertionFailure() << mode << " left on";
  if (pairs == 0) return ::testing::AssertionFailure() << mode << " never used";
  return ::testing::AssertionSuccess() << pairs << " pairs";
}

// Whether the last time `mode` was put into its running state (`running`,
// "h" or "l") is followed by the sequence that puts it back. A resume
// sets the running state again without leaving first, so these are not
// strict pairs.
::testing::AssertionResult setBack(const std::string& output, const std::string& mode,
                                   const std::string& running) {
  const std::string set = "\x1b[?" + mode + running;
  const std::string back = "\x1b[?" + mode + (running == "h" ? "l" : "h");
  const std::size_t last = output.rfind(set);
  if (last == std::string::npos) return ::testing::AssertionFailure() << mode << " never used";
  if (output.find(back, last) == std::string::npos) {
    return ::testing::AssertionFailure() << mode << " not set back at the end";
  }
  return ::testing::AssertionSuccess();
}

// The counter on a new pseudo-terminal; standard output to `stdoutFile`
// instead of the terminal unless empty.
PtyOptions counter(const std::string& stdoutFile = {}) {
  PtyOptions options;
  options.argv = {kCounter};
  options.stdoutFile = stdoutFile;
  return options;
}

void expectRestored(const PtyProgram& program) {
  EXPECT_TRUE(sameModes(program.modes(), shellModes())) << "terminal modes not restored";
  EXPECT_TRUE(paired(program.output(), "1049"));
  EXPECT_TRUE(paired(program.output(), "2026"));
  // Long lines wrap again and pastes come unmarked in the user's shell.
  EXPECT_TRUE(setBack(program.output(), "7", "l"));
  EXPECT_TRUE(setBack(program.output(), "2004", "h"));
  const std::size_t lastLeave = program.output().rfind("\x1b[?1049l");
  EXPECT_NE(program.output().find("\x1b[?25h", program.output().rfind("\x1b[?1049h")),
            std::string::npos)
      << "cursor shown again";
  EXPECT_NE(lastLeave, std::string::npos);
}

TEST(PtyTest, QuitKeysEndTheProgramAndRestoreTheTerminal) {
  struct KeyCase {
    const char* name;
    std::string key;
    std::string seen;
  };
  for (const KeyCase& c : std::vector<KeyCase>{{"q", "q", "q"}, {"Q", "Q", "Q"},
                                                {"Ctrl+C as a byte", "\x03", "ctrl+c"}}) {
    SCOPED_TRACE(c.name);
    PtyProgram program(counter());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitFor("sizes 80x24"));
    // Raw mode while it runs: no line editing, no echo, no signal keys.
    const struct termios running = program.modes();
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(running.c_iflag & (ICRNL | IXON), 0u);
    program.type(c.key);
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(program.output().find("keys: " + c.seen), std::string::npos) << program.output();
    expectRestored(program);
  }
}

TEST(PtyTest, EscIsAKeyThatDoesNotQuitAndPasteIsIgnored) {
  PtyProgram program(counter());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitFor("sizes 80x24"));
  program.type("\x1b");
  ASSERT_TRUE(program.waitFor("keys esc"));
  program.type("\x1b[200~pasted q\x1b[201~x");
  ASSERT_TRUE(program.waitFor("keys esc,x"));
  program.type("q");
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(program.output().find("keys: esc,x,q\r\n"), std::string::npos) << program.output();
  expectRestored(program);
}

TEST(PtyTest, PasteStartWhoseEndNeverComesStopsSwallowingKeysAfterAMoment) {
  PtyProgram program(counter());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitFor("sizes 80x24"));
  program.type("\x1b[200~stray q");
  // Nothing more of the paste comes: a moment later keys count again.
  program.readFor(1000);
  program.type("q");
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(program.output().find("keys: q\r\n"), std::string::npos) << program.output();
  expectRestored(program);
}

TEST(PtyTest, ResizeSendsTheNewSizeAndRepaints) {
  PtyProgram program(counter());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitFor("sizes 80x24"));
  struct winsize size {};
  size.ws_col = 100;
  size.ws_row = 30;
  const std::size_t before = program.output().size();
  ASSERT_EQ(::ioctl(program.master(), TIOCSWINSZ, &size), 0);
  ASSERT_TRUE(program.waitFor("sizes 80x24,100x30", before));
  // The new frame starts from the top row.
  EXPECT_NE(program.output().find("\x1b[1;1H", before), std::string::npos);
  program.type("q");
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(program.output().find("sizes: 80x24,100x30"), std::string::npos);
  expectRestored(program);
}

TEST(PtyTest, SignalsEndTheLoopAndRestoreTheTerminal) {
  struct SignalCase {
    int signal;
    int exitCode;
    std::string said;
  };
  const std::vector<SignalCase> cases = {
      {SIGINT, 1, "error: program was killed: program was interrupted"},
      {SIGTERM, 0, "keys: "},
      {SIGHUP, 0, "keys: "},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    PtyProgram program(counter());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitFor("sizes 80x24"));
    ASSERT_EQ(::kill(program.pid(), c.signal), 0);
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status << program.output();
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    EXPECT_NE(program.output().find(c.said), std::string::npos) << program.output();
    expectRestored(program);
  }
}

TEST(PtyTest, FatalSignalsRestoreTheTerminalAndStillKill) {
  std::vector<int> signals = {SIGABRT, SIGILL};
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer defers asynchronous signals to its own points of
  // delivery and now and then never hands this one to the handler; the
  // kinds above it treats as synchronous and delivers at once.
  signals.push_back(SIGQUIT);
#endif
  for (const int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    PtyProgram program(counter());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitFor("sizes 80x24"));
    ASSERT_EQ(::kill(program.pid(), signal), 0);
    const int status = program.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(sameModes(program.modes(), shellModes()));
    const std::string& out = program.output();
    EXPECT_NE(out.find("\x1b[?1049l", out.rfind("\x1b[?1049h")), std::string::npos);
    EXPECT_NE(out.find("\x1b[?25h", out.rfind("\x1b[?1049h")), std::string::npos);
    EXPECT_TRUE(setBack(out, "7", "l"));
    EXPECT_TRUE(setBack(out, "2004", "h"));
  }
}

// By SIGTSTP, or by Ctrl+Z, which raw mode makes a key: it suspends as the
// signal does, and the model never sees it.
TEST(PtyTest, SuspendLeavesTheScreenAndResumeRepaintsIt) {
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Ctrl+Z" : "SIGTSTP");
    PtyProgram program(counter());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitFor("sizes 80x24"));
    const std::size_t before = program.output().size();
    // The counter leads its own session, an orphaned process group, where the
    // kernel does not stop it: it leaves, comes straight back and repaints.
    if (byKey) {
      program.type("\x1a");
    } else {
      ASSERT_EQ(::kill(program.pid(), SIGTSTP), 0);
    }
    ASSERT_TRUE(program.waitFor("\x1b[?1049l", before));
    ASSERT_TRUE(program.waitFor("\x1b[?1049h", before));
    ASSERT_TRUE(program.waitFor("keys", program.output().rfind("\x1b[?1049h")));
    // Stopped and continued from outside: raw mode again and a full repaint.
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    struct termios cooked = shellModes();
    ASSERT_EQ(::tcsetattr(program.master(), TCSANOW, &cooked), 0);
    const std::size_t stopped = program.output().size();
    ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
    ASSERT_TRUE(program.waitFor("keys", stopped));
    EXPECT_EQ(program.modes().c_lflag & (ICANON | ECHO), 0u);
    program.type("q");
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(program.output().find("keys: q\r\n"), std::string::npos) << program.output();
    expectRestored(program);
  }
}

TEST(PtyTest, RedirectedStandardOutputGetsNoScreen) {
  char path[] = "/tmp/nozzlefetch-term-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  PtyProgram program(counter(path));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitFor("sizes 80x24"));
  program.type("q");
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string file;
  const int in = ::open(path, O_RDONLY);
  char buffer[4096];
  for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) file.append(buffer, n);
  ::close(in);
  ::unlink(path);
  EXPECT_EQ(file, "keys: q\nsizes: 80x24\n");
  expectRestored(program);
}

TEST(PtyTest, WithoutAnyTerminalItFailsNamingNotuiAndWritesNoEscape) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execl(kCounter, kCounter, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("error: no terminal available"), std::string::npos) << text;
  EXPECT_NE(text.find("--notui"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace
}  // namespace nozzlefetch::tui::term
