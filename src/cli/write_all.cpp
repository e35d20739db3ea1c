#include "cli/write_all.h"

#include <unistd.h>

#include "base/nonblocking_output.h"
#include "base/write_all.h"

namespace nozzlefetch::cli {

bool writeAll(int fd, std::string_view text,
              std::optional<std::chrono::milliseconds> terminalIdleLimit) {
  if (!terminalIdleLimit || fd < 0 || ::isatty(fd) != 1) return base::writeAll(fd, text).ok();
  const base::NonBlockingOutput output(fd);
  if (!output.valid()) return base::writeAll(fd, text).ok();
  base::Result<std::size_t> written = output.writeWithin(text, *terminalIdleLimit);
  return written.ok() && *written == text.size();
}

}  // namespace nozzlefetch::cli
