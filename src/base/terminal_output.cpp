// A terminal's output queue and its hand-off at the end (see
// terminal_output.h).
#include "base/terminal_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/terminal_output_internal.h"
#include "base/write_all.h"

namespace nozzlefetch::base {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<dev_t, std::unique_ptr<TerminalOutput>>> outputs;
};

// The terminal's own device: /dev/tty has a device number of its own, but
// it must share the queue of the terminal it stands for.
std::optional<dev_t> deviceOf(int fd) {
  unsigned int device = 0;
  if (::ioctl(fd, TIOCGDEV, &device) == 0) return static_cast<dev_t>(device);
  struct stat info {};
  if (::fstat(fd, &info) == 0) return info.st_rdev;
  return std::nullopt;
}

// Never destroyed: the last log lines of the process may still use it.
Registry& registry() {
  static Registry* made = new Registry;
  return *made;
}

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

// The kernel's SIGHUP (the terminal hung up, or the program led the
// terminal's session and ended) is left to the failed write, so it does not
// cut the output short; one that someone sent ends the writer as it would
// end any process.
void onHangUp(int, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  setAction(SIGHUP, SIG_DFL);
  ::raise(SIGHUP);  // held until the handler returns
}

// The signal dispositions of a writer: it ends on SIGINT, SIGTERM and SIGHUP
// like any process, whatever handlers of the program it inherited (those
// write to a wake pipe it does not have, and so ignored them), unless they
// were ignored; it is not stopped with the program's job, whose shell would
// otherwise write past the output held up in its stopped write.
void writerSignals() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    if (current.sa_handler != SIG_IGN) setAction(signal, SIG_DFL);
  }
  struct sigaction hangUp {};
  hangUp.sa_sigaction = onHangUp;
  hangUp.sa_flags = SA_SIGINFO;
  sigemptyset(&hangUp.sa_mask);
  ::sigaction(SIGHUP, &hangUp, nullptr);
  setAction(SIGTSTP, SIG_IGN);
  for (const int signal : {SIGWINCH, SIGCONT}) setAction(signal, SIG_DFL);
}

// Closes every descriptor but `kept` (ascending, repeats allowed) and
// `also`. Async-signal-safe.
void closeAllBut(const std::vector<int>& kept, int also) {
  unsigned next = 0;  // the lowest descriptor not yet dealt with
  const auto keep = [&next](int fd) {
    const auto number = static_cast<unsigned>(fd);
    if (fd < 0 || number < next) return;
    if (number > next) ::close_range(next, number - 1, 0);
    next = number + 1;
  };
  bool alsoKept = false;
  for (const int fd : kept) {
    if (!alsoKept && also <= fd) {
      keep(also);
      alsoKept = true;
    }
    keep(fd);
  }
  if (!alsoKept) keep(also);
  ::close_range(next, ~0U, 0);
}

// The child's part of a hand-off: the terminal's bytes, then what waited
// for them on other descriptors (`kept`: theirs, ascending). Async-signal-
// safe calls only: the other threads of the program, and their locks, did
// not come along. Signals arrive blocked. `path` opens the terminal anew,
// for a blocking write.
[[noreturn]] void writeAndExit(int fd, const char* path, std::string_view bytes,
                               const std::vector<std::pair<int, std::string>>& behind,
                               const std::vector<int>& kept) {
  writerSignals();
  // A background job on a terminal with "stty tostop" may still write while
  // SIGTTOU stays blocked.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_SETMASK, &ttou, nullptr);
  // One blocking write holds the terminal's write lock until all went out,
  // so the shell, which writes as soon as the program ended, comes after it;
  // between non-blocking writes it would get in, inside the last frame.
  const int blocking = ::open(path, O_WRONLY | O_NOCTTY);
  if (blocking >= 0) {
    fd = blocking;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // Nothing else of the program stays open: a pipe reader, a lock or a
  // connection must not wait for this process (a pipe it writes to does,
  // as it should). Also closes the pipe the program waits on until this
  // write begins.
  closeAllBut(kept, fd);
  int failed = writeAllRaw(fd, bytes);
  for (const auto& [to, text] : behind) {
    if (writeAllRaw(to, text) != 0) failed = 1;
  }
  ::_exit(failed == 0 ? 0 : 1);
}

// Waits until the writer `child`, which is about to write, sleeps in its
// write (it holds the terminal's write lock then) or ended: until then a
// shell woken by our stop or end could still get its line in first. Bounded:
// a writer kept from running must not hold the program up.
void awaitBlockedWrite(pid_t child) {
  const std::string path = "/proc/" + std::to_string(child) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) return;
    const std::string_view text(stat, static_cast<std::size_t>(got));
    // The state follows the name, which ends with the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 2] != 'R') return;
    ::usleep(500);
  }
}

// Whether what is written to `fd` may be shown on a terminal by a process
// reading it (`| tee`, `| less`), and so must come after the terminal's own
// bytes: a pipe or a socket, not a file.
bool mayReachTerminal(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

}  // namespace

// A terminal that takes nothing for a while is paused (Ctrl+S, a frozen
// window or link), not slow: leaving or stopping does not wait for it, and a
// wait ends when it would count as paused.
std::chrono::nanoseconds drainWait(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::time_point lastTaken) {
  return std::min(deadline, lastTaken + TerminalOutput::kStuckAfter) - now;
}

TerminalOutput* TerminalOutput::of(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) return nullptr;
  const std::optional<dev_t> device = deviceOf(fd);
  if (!device) return nullptr;
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  for (auto& [seen, output] : known.outputs) {
    if (seen == *device) return output.get();
  }
  auto made = std::make_unique<TerminalOutput>(fd);
  if (made->fd() < 0) made.reset();
  // Kept even when invalid, so the opening is not tried for every line.
  known.outputs.emplace_back(*device, std::move(made));
  return known.outputs.back().second.get();
}

Status TerminalOutput::writeBehind(int fd, std::string_view bytes) {
  if (mayReachTerminal(fd)) {
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    for (auto& [device, output] : known.outputs) {
      if (output && output->queueBehind(fd, bytes)) return {};
    }
  }
  return writeAll(fd, bytes);
}

bool TerminalOutput::queueBehind(int fd, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) return false;
  behind_.emplace_back(fd, std::string(bytes));
  return true;
}

void TerminalOutput::releaseBehindLocked() {
  for (const auto& [fd, text] : behind_) static_cast<void>(writeAll(fd, text));
  behind_.clear();
}

void TerminalOutput::handOffAll() {
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  for (auto& [device, output] : known.outputs) {
    if (output) output->handOff();
  }
}

TerminalOutput::TerminalOutput(int fd) : out_(fd), lastTaken_(Clock::now()) {}

Status TerminalOutput::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) lastTaken_ = Clock::now();
  waiting_.append(bytes);
  return flushLocked();
}

Status TerminalOutput::flush() {
  std::lock_guard lock(mutex_);
  return flushLocked();
}

bool TerminalOutput::pending() const {
  std::lock_guard lock(mutex_);
  return !waiting_.empty();
}

bool TerminalOutput::drain(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  if (!flushLocked().ok()) return false;
  const Clock::time_point deadline = Clock::now() + limit;
  while (!waiting_.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(drainWait(Clock::now(), deadline, lastTaken_));
    if (left.count() <= 0 || !out_.waitWritable(left)) break;
    if (!flushLocked().ok()) return false;
  }
  return waiting_.empty();
}

void TerminalOutput::reapWritersLocked() {
  std::erase_if(writers_, [](pid_t writer) { return ::waitpid(writer, nullptr, WNOHANG) != 0; });
}

Status TerminalOutput::flushLocked() {
  reapWritersLocked();
  if (waiting_.empty()) return {};
  Result<std::size_t> written = out_.writeSome(waiting_);
  if (!written.ok()) {
    // The terminal is gone: what waited for it need not any more.
    releaseBehindLocked();
    return std::move(written).takeError();
  }
  if (*written == 0) return {};
  lastTaken_ = Clock::now();
  waiting_.erase(0, *written);
  if (waiting_.empty()) releaseBehindLocked();
  return {};
}

void TerminalOutput::handOff() {
  std::lock_guard lock(mutex_);
  if (!flushLocked().ok() || waiting_.empty()) return;
  // Blocked across the fork, so the child cannot be hung up, stopped or
  // run the program's handlers before it set itself up.
  sigset_t held;
  sigset_t before;
  sigfillset(&held);
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  const std::string path = "/proc/self/fd/" + std::to_string(out_.fd());
  std::vector<int> kept;
  for (const auto& [fd, text] : behind_) kept.push_back(fd);
  std::sort(kept.begin(), kept.end());
  int started[2] = {-1, -1};
  const bool piped = ::pipe2(started, O_CLOEXEC) == 0;
  const pid_t child = ::fork();
  if (child == 0) writeAndExit(out_.fd(), path.c_str(), waiting_, behind_, kept);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) releaseBehindLocked();
  if (child > 0) writers_.push_back(child);
  behind_.clear();
  if (piped) {
    // Until the child is about to write: the program's end lets the shell
    // write, which must find the terminal taken.
    ::close(started[1]);
    char ignored = 0;
    if (child > 0) {
      while (::read(started[0], &ignored, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(started[0]);
    if (child > 0) awaitBlockedWrite(child);
  }
  // Handed off; or, when no process could be made, lost rather than hold the
  // program's end up.
  waiting_.clear();
}

}  // namespace nozzlefetch::base
