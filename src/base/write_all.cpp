// The blocking write of a whole text (see write_all.h).
#include "base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace nozzlefetch::base {

int writeAllRaw(int fd, std::string_view bytes) noexcept {
  if (fd < 0) return 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // Nothing was written, so the same bytes are tried again.
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The result of poll is not needed: whatever ended the wait, the next write either makes
      // progress or reports the error.
      struct pollfd out = {fd, POLLOUT, 0};
      ::poll(&out, 1, -1);
    } else {
      // A write that returns 0 sets no errno, so EIO stands in; retrying it could loop forever.
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

Status writeAll(int fd, std::string_view bytes) {
  const int error = writeAllRaw(fd, bytes);
  if (error != 0) return errnoError(error);
  return {};
}

}  // namespace nozzlefetch::base
