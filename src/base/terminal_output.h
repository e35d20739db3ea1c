#pragma once

// Output to a terminal that never holds the program up, and never loses a
// byte: what the terminal does not take at once waits, in order, and what
// still waits when the program ends is written after it by a child process.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/nonblocking_output.h"
#include "base/result.h"

namespace nozzlefetch::base {

/// One terminal's output queue. Bytes go out through a non-blocking writing
/// end of its own (NonBlockingOutput); every write queues behind what waits.
/// One per terminal device for the life of the process, shared by all who
/// write there (the dashboard, then the run driver's lines). Any thread.
class TerminalOutput {
 public:
  /// How long the terminal must have taken nothing to count as stuck: a
  /// slow line takes some bytes every second, a paused one (Ctrl+S, a frozen
  /// window or link) none.
  static constexpr std::chrono::seconds kStuckAfter{2};

  /// The one for the terminal open as `fd`, made on first use; null when
  /// `fd` is no terminal or no writing end of its own can be opened.
  static TerminalOutput* of(int fd);

  /// Hands what still waits for each terminal to a child process of its own,
  /// which writes it with blocking writes and ends when all went out or the
  /// terminal went away; the program does not wait for it. For the end of
  /// the program, when nothing more is written.
  static void handOffAll();

  /// Hands what waits now to such a child process, for a program about to
  /// stop: the shell's lines must find the screen left.
  void handOff();

  /// Writes `bytes` to `fd`, which is no terminal, with blocking writes. A
  /// pipe or socket, whose reader may show them on a terminal (`2>&1 | tee
  /// log`), gets them only once that terminal took what waited for it
  /// before: they wait behind it, and go with its hand-off. A file gets them
  /// at once.
  static Status writeBehind(int fd, std::string_view bytes);

  /// The writing end, for a signal handler's last write.
  int fd() const { return out_.fd(); }
  /// Queues `bytes` behind what waits and writes what the terminal takes
  /// now. An error when the terminal is gone.
  Status write(std::string_view bytes);
  /// Writes what the terminal takes now of what waits.
  Status flush();
  /// True while bytes wait.
  bool pending() const;
  /// Writes what waits, waiting at most `limit` for the terminal, and not
  /// at all once it is stuck. True when nothing waits any more.
  bool drain(std::chrono::milliseconds limit);

  explicit TerminalOutput(int fd);
  TerminalOutput(const TerminalOutput&) = delete;
  TerminalOutput& operator=(const TerminalOutput&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  Status flushLocked();
  /// Queues `bytes` for `fd` behind what waits; false when nothing waits.
  bool queueBehind(int fd, std::string_view bytes);
  /// Writes what waited behind the terminal's bytes.
  void releaseBehindLocked();
  /// Collects the writers of earlier hand-offs that ended.
  void reapWritersLocked();

  const NonBlockingOutput out_;
  mutable std::mutex mutex_;
  std::string waiting_;
  // Bytes for other descriptors that go out after waiting_.
  std::vector<std::pair<int, std::string>> behind_;
  // Writers handed off to while the program goes on (a stop), not yet
  // collected: each would stay a zombie until the program ends.
  std::vector<pid_t> writers_;
  Clock::time_point lastTaken_;  // when the terminal last took a byte, or bytes began to wait
};

}  // namespace nozzlefetch::base
