#pragma once

// The wake pipe: a non-blocking pipe whose bytes wake the reader thread out
// of its wait, written by signal handlers and by the end of the loop.

namespace nozzlefetch::tui::term {

class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  /// The errno of a failed pipe2, else 0.
  int error() const { return error_; }
  int readFd() const { return read_; }
  int writeFd() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
  int error_ = 0;
};

}  // namespace nozzlefetch::tui::term
