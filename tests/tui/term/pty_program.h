#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nozzlefetch::tui::term::testing {

/// Terminal modes a shell typically leaves: cooked, echoing, signals on.
struct termios shellModes();

/// Whether two sets of terminal modes are the same.
bool sameModes(const struct termios& a, const struct termios& b);

/// How a PtyProgram is started.
struct PtyOptions {
  /// The program and its arguments.
  std::vector<std::string> argv;
  /// Environment changes: a value sets the variable, nullopt removes it.
  /// TERM is xterm-256color unless changed here.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  /// Where standard output goes instead of the terminal (empty: the terminal).
  std::string stdoutFile;
  /// Where standard error goes instead of the terminal (empty: the terminal).
  std::string stderrFile;
};

/// A program on a new pseudo-terminal of 80 × 24 in shell modes, leading its
/// own session. Killed (SIGKILL) by the destructor if still running.
class PtyProgram {
 public:
  explicit PtyProgram(const PtyOptions& options);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0 && slave_ >= 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  /// Everything read from the terminal so far.
  const std::string& output() const { return output_; }

  /// Bytes as the keyboard sends them (the whole of them, however long).
  void type(std::string_view bytes);
  /// Reads until `text` shows up after `from`; false after a generous limit.
  bool waitFor(const std::string& text, std::size_t from = 0);
  /// Reads whatever arrives for `millis`.
  void readFor(int millis);
  /// Reads at most `most` bytes, waiting up to `millis` for some; the count.
  std::size_t readUpTo(std::size_t most, int millis);
  /// Whether the program has ended (it is reaped; finish() tells how).
  bool ended();
  /// Waits for the end, reading what comes unless `readOutput` is false;
  /// the wait status, -1 when it did not end within `limit`.
  int finish(std::chrono::seconds limit = std::chrono::seconds(20), bool readOutput = true);
  /// The program's resource use, once it has ended.
  const struct rusage& usage() const { return usage_; }
  /// Bytes written by the program that nobody has read yet.
  int unread() const;
  /// The terminal's modes now.
  struct termios modes() const;

 private:
  bool readSome(int millis);

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int status_ = -1;
  struct rusage usage_ {};
  std::string output_;
};

}  // namespace nozzlefetch::tui::term::testing
