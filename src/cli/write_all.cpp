#include "cli/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "base/nonblocking_output.h"

namespace nozzlefetch::cli {

bool writeAll(int fd, std::string_view text) {
  if (fd < 0) return true;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool writeAll(int fd, std::string_view text,
              std::optional<std::chrono::milliseconds> terminalIdleLimit) {
  if (!terminalIdleLimit || fd < 0 || ::isatty(fd) != 1) return writeAll(fd, text);
  const base::NonBlockingOutput output(fd);
  if (!output.valid()) return writeAll(fd, text);
  base::Result<std::size_t> written = output.writeWithin(text, *terminalIdleLimit);
  return written.ok() && *written == text.size();
}

}  // namespace nozzlefetch::cli
