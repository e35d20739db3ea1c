#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/locale.h"
#include "cli/options.h"
#include "cli/run.h"

namespace {

// A standard descriptor the caller closed (`2>&-`, some schedulers) would go
// to the first socket or file the run opens, and the summary or a log line
// would be written into the printer's connection. /dev/null holds its place.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open.
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // Read once, before any thread runs: outside UTF-8 the terminal gets ASCII.
  (void)nozzlefetch::base::localeIsUtf8();
  // A closed standard output or error fails its write instead of killing the
  // process, so the quit step still runs and the exit code is the pass's.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 1) return nozzlefetch::cli::run({});
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The access code is in our own copy now; keep it out of ps and
  // /proc/PID/cmdline for the rest of the run.
  nozzlefetch::cli::concealPasswords(args, argv + 1);
  return nozzlefetch::cli::run(args);
}
