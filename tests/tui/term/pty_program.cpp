/*
 * Starts a program on a new pseudo-terminal and drives it from the master side, sending keys and
 * collecting what it draws. Typing, waiting and finishing all read through readUpTo(), which
 * appends to output_, so bytes taken in by one call can be searched by the next. A status_ below
 * zero means not yet reaped; ended() alone changes it, and both finish() and the destructor go by
 * it.
 */
#include "pty_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nozzlefetch::tui::term::testing {

struct termios shellModes() {
  struct termios modes {};
  modes.c_iflag = ICRNL | IXON | IUTF8;
  modes.c_oflag = OPOST | ONLCR;
  modes.c_cflag = CS8 | CREAD;
  modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
  modes.c_cc[VINTR] = 0x03;
  modes.c_cc[VQUIT] = 0x1c;
  modes.c_cc[VERASE] = 0x7f;
  modes.c_cc[VKILL] = 0x15;
  modes.c_cc[VEOF] = 0x04;
  modes.c_cc[VSUSP] = 0x1a;
  modes.c_cc[VMIN] = 1;
  cfsetispeed(&modes, B38400);
  cfsetospeed(&modes, B38400);
  return modes;
}

bool sameModes(const struct termios& a, const struct termios& b) {
  // Compared field by field: memcmp over the whole struct would also take in padding and the line
  // discipline.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

namespace {

// Runs in the child before execv; the copy made by dup2 stays open across it.
void redirect(const std::string& file, int fd) {
  if (file.empty()) return;
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(opened, fd);
  ::close(opened);
}

}  // namespace

PtyProgram::PtyProgram(const PtyOptions& options) {
  struct termios modes = shellModes();
  struct winsize size {};
  size.ws_col = 80;
  size.ws_row = 24;
  // execv wants writable char pointers, so they point into this copy, which must not change once
  // cargv is filled.
  std::vector<std::string> argv = options.argv;
  std::vector<char*> cargv;
  for (std::string& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);
  // Modes and size are set before the program runs, so its first look at the terminal already
  // finds 80x24.
  pid_ = ::forkpty(&master_, nullptr, &modes, &size);
  // The child never leaves this block: execv replaces it, or _exit ends it without running exit
  // handlers copied from the parent.
  if (pid_ == 0) {
    // Soft and hard limit are both zero, so a fatal signal writes no core file.
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    redirect(options.stdoutFile, STDOUT_FILENO);
    redirect(options.stderrFile, STDERR_FILENO);
    ::setenv("TERM", "xterm-256color", 1);
    // Comes after TERM so that an entry for TERM wins; of several entries for one name the last
    // decides.
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // The slave as the child has it; kept open to read its modes at the end.
  if (master_ >= 0) slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PtyProgram::~PtyProgram() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyProgram::type(std::string_view bytes) {
  // The program reads while we write; what it draws meanwhile is read too,
  // so a long input cannot stall on a full screen.
  while (!bytes.empty()) {
    struct pollfd fds[1] = {{master_, POLLIN | POLLOUT, 0}};
    // A timeout or an interrupted poll gives up only if the program has ended.
    if (::poll(fds, 1, 1000) <= 0) {
      if (ended()) return;
      continue;
    }
    if (fds[0].revents & POLLIN) readSome(0);
    if (fds[0].revents & POLLOUT) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size(), 4096);
      const ssize_t n = ::write(master_, bytes.data(), chunk);
      // A short write leaves the rest for the next round.
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

bool PtyProgram::waitFor(const std::string& text, std::size_t from) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Searching again from the same place finds text split between two reads; text already there
  // needs no read.
  while (output_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit) return false;
    readSome(100);
  }
  return true;
}

void PtyProgram::readFor(int millis) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < until) readSome(10);
}

bool PtyProgram::ended() {
  if (status_ >= 0) return true;
  int status = 0;
  // wait4 can reap a child only once, so status and usage are kept. A clean exit gives 0, which is
  // why -1 stands for still running.
  if (::wait4(pid_, &status, WNOHANG, &usage_) == pid_) status_ = status;
  return status_ >= 0;
}

int PtyProgram::finish(std::chrono::seconds limit, bool readOutput) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The open slave_ keeps the master from hanging up when the program exits, so the end is learnt
  // from ended(), not from a failed read.
  while (!ended() && std::chrono::steady_clock::now() < until) {
    if (readOutput) {
      // A program blocked on a full terminal could not exit unless someone read.
      readSome(20);
    } else {
      ::usleep(10'000);
    }
  }
  if (readOutput) {
    // Output written just before the exit is still queued; 20 ms without a byte ends the draining.
    while (readSome(20)) {
    }
  }
  return status_;
}

int PtyProgram::unread() const {
  int count = 0;
  if (::ioctl(master_, FIONREAD, &count) != 0) return -1;
  return count;
}

struct termios PtyProgram::modes() const {
  struct termios now {};
  ::tcgetattr(slave_, &now);
  return now;
}

bool PtyProgram::readSome(int millis) { return readUpTo(4096, millis) > 0; }

std::size_t PtyProgram::readUpTo(std::size_t most, int millis) {
  struct pollfd in = {master_, POLLIN, 0};
  if (::poll(&in, 1, millis) <= 0) return 0;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, std::min(most, sizeof buffer));
  // Timeout, end of file and error all count as 0 bytes to the callers.
  if (n <= 0) return 0;
  output_.append(buffer, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

}  // namespace nozzlefetch::tui::term::testing
