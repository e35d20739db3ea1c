// The wake pipe (see wake_pipe.h).
#include "tui/term/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nozzlefetch::tui::term {

// Opens a non-blocking, close-on-exec pipe owned until destruction; if pipe2 fails, both ends stay
// -1 and the destructor closes nothing.
WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  } else {
    error_ = errno;
  }
}

WakePipe::~WakePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

}  // namespace nozzlefetch::tui::term
