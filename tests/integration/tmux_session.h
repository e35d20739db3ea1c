#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nozzlefetch::integration {

/// One command in a private tmux server (its own socket, no configuration):
/// a detached session of `width` × `height` with TERM=xterm-256color, no
/// COLORTERM and NO_COLOR set. The destructor kills the server.
class TmuxSession {
 public:
  /// `shellCommand` is run by the shell in the pane. To read the terminal's
  /// state after a program ended, keep the pane alive behind it: tmux marks
  /// a dead pane by scrolling its screen and hiding the cursor.
  TmuxSession(int width, int height, const std::string& shellCommand);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  /// The pane's visible text, one line per row (capture-pane -p).
  std::string screen() const;
  /// The pane's history and visible text, one line per row.
  std::string screenWithHistory() const;
  /// Polls the screen until it contains `needle`; false after `timeout`.
  bool waitForScreen(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// A tmux format of the pane, e.g. "#{alternate_on}" or "#{cursor_flag}".
  std::string format(const std::string& fmt) const;
  /// send-keys with the given key names, e.g. {"q"} or {"C-c"}.
  void sendKeys(const std::vector<std::string>& keys) const;
  /// Appends every byte the pane's program writes from now on to `file`.
  void record(const std::string& file) const;
  /// Sets an option of the window, e.g. ("alternate-screen", "off").
  void setWindowOption(const std::string& name, const std::string& value) const;
  /// Resizes the window (and so the pane).
  void resize(int width, int height) const;

 private:
  std::vector<std::string> tmux(std::vector<std::string> args) const;
  std::string run(std::vector<std::string> args) const;

  std::string socket_;
  std::string socketPath_;
};

/// The lines of `text` (split at "\n", the last one kept even if empty).
std::vector<std::string> linesOf(std::string_view text);

}  // namespace nozzlefetch::integration
