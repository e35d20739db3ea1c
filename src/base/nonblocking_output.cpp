#include "base/nonblocking_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nozzlefetch::base {

NonBlockingOutput::NonBlockingOutput(int fd) {
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // A new open of the same file, even where its name is not visible.
  fd_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), kFlags);
  if (fd_ >= 0) return;
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) == 0) fd_ = ::open(name, kFlags);
  if (fd_ >= 0) return;
  // The terminal's own name may be closed to us (a user switched with su
  // keeps a terminal another user owns); /dev/tty is open to all, and it is
  // the same file when `fd` is the controlling terminal.
  fd_ = ::open("/dev/tty", kFlags);
  if (fd_ < 0) return;
  // The devices behind both (a stat of the new one names /dev/tty itself).
  unsigned int ours = 0;
  unsigned int controlling = 0;
  if (::ioctl(fd, TIOCGDEV, &ours) != 0 || ::ioctl(fd_, TIOCGDEV, &controlling) != 0 ||
      ours != controlling) {
    ::close(fd_);
    fd_ = -1;
  }
}

NonBlockingOutput::~NonBlockingOutput() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Holds SIGTTOU back in this thread: a background job's write to a terminal
// set to "stty tostop" then goes out instead of stopping the process, which
// stopped could not act on a termination signal (its continued write stops
// it again) nor send its QUIT.
class TtouBlocked {
 public:
  TtouBlocked() {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &before_);
  }
  ~TtouBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  TtouBlocked(const TtouBlocked&) = delete;
  TtouBlocked& operator=(const TtouBlocked&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

Result<std::size_t> NonBlockingOutput::writeSome(std::string_view bytes) const {
  const TtouBlocked ttou;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return Error::wrap("write to terminal", errnoError(n < 0 ? errno : EIO));
    }
  }
  return written;
}

bool NonBlockingOutput::waitWritable(std::chrono::milliseconds timeout) const {
  struct pollfd out = {fd_, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&out, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace nozzlefetch::base
