#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace nozzlefetch::testservers {

/// A child process started in its own process group (whose id is its PID).
struct Spawned {
  pid_t pid = -1;
  /// Read end of its standard output when asked for, else -1. Owned by the caller.
  int stdoutFd = -1;
};

/// Starts `argv` (searched in PATH) with standard input from /dev/null and
/// standard error appended to `stderrPath`; standard output goes to a pipe
/// when `pipeStdout`, else to the same file as standard error. An empty
/// `stderrPath` sends both to the pipe.
base::Result<Spawned> spawnProcess(const std::vector<std::string>& argv,
                                   const std::string& stderrPath, bool pipeStdout);

/// Ends the process group `pid` that spawnProcess started: SIGTERM, then
/// SIGKILL after `grace`; reaps the child.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

/// True while the child `pid` has not exited; reaps it when it has.
bool processRunning(pid_t pid);

/// Runs a command (no shell) and waits for it; standard output and error are
/// captured into `output` when given. Success means exit status 0.
base::Status runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace nozzlefetch::testservers
