#include "base/terminal_output.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/terminal_output_internal.h"

namespace nozzlefetch::base {
namespace {

// A pseudo-terminal pair whose terminal side is in raw mode.
void openRawPty(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct termios modes {};
  ASSERT_EQ(::tcgetattr(slave, &modes), 0);
  ::cfmakeraw(&modes);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &modes), 0);
}

// What was handed off at the end goes out before anything a later writer
// (the shell taking the terminal back) writes once the terminal reads again:
// a hand-off that only polls between non-blocking writes let the shell's
// output in the middle of the last frame.
TEST(TerminalOutput, HandedOffBytesGoOutBeforeALaterWriter) {
  int master = -1;
  int slave = -1;
  ASSERT_NO_FATAL_FAILURE(openRawPty(master, slave));

  TerminalOutput* const out = TerminalOutput::of(slave);
  ASSERT_NE(out, nullptr);
  // Far more than the kernel holds: the terminal is not read for now.
  const std::string handed(256 * 1024, 'x');
  ASSERT_TRUE(out->write(handed).ok());
  ASSERT_TRUE(out->pending());
  TerminalOutput::handOffAll();

  std::thread shell([slave] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (::write(slave, "PROMPT", 6) != 6) ADD_FAILURE() << "the later write failed";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string got;
  char buffer[65536];
  while (got.find("PROMPT") == std::string::npos || got.size() < handed.size() + 6) {
    struct pollfd in = {master, POLLIN, 0};
    if (::poll(&in, 1, 5000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  shell.join();
  EXPECT_EQ(got.size(), handed.size() + 6);
  EXPECT_EQ(got.find("PROMPT"), handed.size());
  ::close(slave);
  ::close(master);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The writer of a stop's hand-off (Ctrl+Z on a paused terminal) ends once
// the terminal took its bytes while the program goes on after fg: the
// program collects it rather than keep a zombie until it ends.
TEST(TerminalOutput, WriterOfAStopIsCollectedOnceItEnded) {
  int master = -1;
  int slave = -1;
  ASSERT_NO_FATAL_FAILURE(openRawPty(master, slave));
  // Writers of earlier tests end once their terminals were read or closed.
  for (int i = 0; i < 2000 && ::waitpid(-1, nullptr, WNOHANG) != -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(errno, ECHILD) << "a child of an earlier test is left";

  TerminalOutput* const out = TerminalOutput::of(slave);
  ASSERT_NE(out, nullptr);
  const std::string handed(256 * 1024, 'x');
  ASSERT_TRUE(out->write(handed).ok());
  out->handOff();
  std::size_t got = 0;
  char buffer[65536];
  while (got < handed.size()) {
    struct pollfd in = {master, POLLIN, 0};
    if (::poll(&in, 1, 20000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(got, handed.size());
  // The program's next frames collect it once it ended.
  bool collected = false;
  for (int i = 0; i < 2000 && !collected; ++i) {
    ASSERT_TRUE(out->write("y").ok());
    struct pollfd in = {master, POLLIN, 0};
    if (::poll(&in, 1, 100) > 0) {
      [[maybe_unused]] const ssize_t drained = ::read(master, buffer, sizeof buffer);
    }
    siginfo_t info{};
    collected = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    if (!collected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(collected) << "the writer is left a zombie";
  ::close(slave);
  ::close(master);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Leaving and stopping give a slow terminal a moment to take the rest, but
// one that has taken nothing for kStuckAfter is paused: waiting for it only
// holds up the exit or the Ctrl+Z.
TEST(TerminalOutput, DrainWaitsForASlowTerminalNotForAPausedOne) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  struct Case {
    const char* name;
    milliseconds tookNothingFor;
    milliseconds deadlineIn;
    milliseconds wait;  // zero: none
  };
  const Case cases[] = {
      {"took bytes just now", milliseconds(0), milliseconds(250), milliseconds(250)},
      {"slow, took bytes a second ago", milliseconds(1000), milliseconds(250), milliseconds(250)},
      {"counts as paused within the wait", milliseconds(1900), milliseconds(250), milliseconds(100)},
      {"paused for 2 s", milliseconds(2000), milliseconds(250), milliseconds(0)},
      {"paused for 6 s", milliseconds(6000), milliseconds(250), milliseconds(0)},
      {"deadline passed", milliseconds(0), milliseconds(-1), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nanoseconds wait = drainWait(now, now + c.deadlineIn, now - c.tookNothingFor);
    EXPECT_EQ(std::max(wait, nanoseconds(0)), c.wait);
  }
}

// Bytes for a pipe (`2>&1 | tee log`, whose reader shows them on the same
// terminal) wait until the terminal took what it was given before, however
// long it does not read, and go out with the hand-off; a file gets them at
// once.
TEST(TerminalOutput, BytesForAPipeWaitBehindTheTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_NO_FATAL_FAILURE(openRawPty(master, slave));
  int piped[2];
  ASSERT_EQ(::pipe2(piped, O_CLOEXEC), 0);
  char fileName[] = "/tmp/nf-behind-XXXXXX";
  const int file = ::mkstemp(fileName);
  ASSERT_GE(file, 0);
  ::unlink(fileName);

  TerminalOutput* const out = TerminalOutput::of(slave);
  ASSERT_NE(out, nullptr);
  const std::string frames(256 * 1024, 'x');
  ASSERT_TRUE(out->write(frames).ok());
  ASSERT_TRUE(TerminalOutput::writeBehind(piped[1], "summary\n").ok());
  ASSERT_TRUE(TerminalOutput::writeBehind(file, "summary\n").ok());
  struct pollfd pipeIn = {piped[0], POLLIN, 0};
  EXPECT_EQ(::poll(&pipeIn, 1, 200), 0) << "the pipe got its bytes before the terminal";
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 8);
  TerminalOutput::handOffAll();
  ::close(piped[1]);
  EXPECT_EQ(::poll(&pipeIn, 1, 200), 0) << "the pipe got its bytes before the terminal";

  std::size_t taken = 0;
  char buffer[65536];
  while (taken < frames.size()) {
    struct pollfd in = {master, POLLIN, 0};
    if (::poll(&in, 1, 5000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(taken, frames.size());
  std::string behind;
  for (ssize_t n; (n = ::read(piped[0], buffer, sizeof buffer)) > 0;) {
    behind.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(behind, "summary\n");
  ::close(piped[0]);
  ::close(file);
  ::close(slave);
  ::close(master);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
}  // namespace nozzlefetch::base
