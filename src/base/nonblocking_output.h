#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace nozzlefetch::base {

/// A writing end of its own for the file open as `fd` (a terminal), opened
/// non-blocking: the flag stays off the description that `fd` shares with the
/// shell and other jobs, which a blocking write would otherwise need. Closed
/// on destruction.
class NonBlockingOutput {
 public:
  /// Opens it through /proc/self/fd, else through the terminal's name, else
  /// through /dev/tty when that is the same terminal; invalid when none works.
  explicit NonBlockingOutput(int fd);
  ~NonBlockingOutput();
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Writes what the file takes now of `bytes`, never waiting; the count
  /// written (0: no room). An error when the file is gone. A background job
  /// is not stopped by it, even on a terminal set to "stty tostop".
  Result<std::size_t> writeSome(std::string_view bytes) const;
  /// Waits until the file takes more output or `timeout` passed; false then.
  bool waitWritable(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
};

}  // namespace nozzlefetch::base
