#include <signal.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"

int main(int argc, char** argv) {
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
