#pragma once

// The reader thread: polls the terminal for keys and the wake pipe for
// signals, decodes the keys and posts both to the loop's inbox.

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "tui/term/inbox_internal.h"
#include "tui/term/terminal.h"
#include "tui/term/wake_pipe.h"

namespace nozzlefetch::tui::term {

class Reader {
 public:
  // `waitMask`: the signal mask while waiting, null to keep the thread's.
  // `paused`: the process starts in the background, where it must not read.
  // `keep`: the keys kept when too many wait (ProgramOptions::keepKey).
  Reader(const Terminal& terminal, const WakePipe& pipe, const sigset_t* waitMask, bool paused,
         std::function<bool(std::string_view)> keep, std::shared_ptr<Program::Shared> shared);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Stops or resumes reading keys: a read in the background would stop the
  // process (or fail), and the keys typed there are the shell's.
  void pauseInput(bool paused);

 private:
  void nudge();
  void run(int readFd, const sigset_t* waitMask, Program::Shared& shared);

  const Terminal& terminal_;
  const int wakeFd_;
  const std::function<bool(std::string_view)> keep_;
  std::atomic<bool> paused_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nozzlefetch::tui::term
