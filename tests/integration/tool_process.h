#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nozzlefetch::integration {

/// What one run of the program left behind.
struct ToolRun {
  int exitCode = -1;     // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // standard output
  std::string err;       // standard error
};

/// The built program, started with `args` and standard input from /dev/null;
/// its two output streams are collected separately. Killed (SIGKILL) by the
/// destructor if still running. With `withoutTerminal` it runs in a session
/// of its own, so it has no controlling terminal even when the tests do.
class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& args, bool withoutTerminal = false);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Whether it has ended (it is not reaped: wait() still collects it).
  bool exited() const;
  /// Closes the reading end of its standard output: its writes there fail.
  void closeOutput();
  /// Sends `signal` to the process.
  void kill(int signal);
  /// Collects its output until it ends; kills it after `timeout`.
  ToolRun wait(std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

/// Runs the program to its end.
ToolRun runTool(const std::vector<std::string>& args);

/// The program's path (set at build time).
std::string toolBinary();

}  // namespace nozzlefetch::integration
