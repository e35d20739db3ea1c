#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term::testing {

/// What a FakeTerminal saw; shared by the test and the terminal it watches.
class FakeScreen {
 public:
  FakeScreen();
  ~FakeScreen();
  FakeScreen(const FakeScreen&) = delete;
  FakeScreen& operator=(const FakeScreen&) = delete;

  /// Bytes as the keyboard would send them.
  void type(std::string_view bytes);
  /// The keyboard goes away (end of file on the input).
  void closeInput();
  /// The size the terminal reports from now on (nullopt: it cannot tell).
  void setSize(std::optional<TerminalSize> size);
  /// Makes the next enter fail.
  void failEnter();
  /// The terminal stops taking output (it stays queued) or takes it again.
  void setStuck(bool stuck);
  /// Whether the process is in the terminal's foreground.
  void setForeground(bool foreground);

  /// Every byte written so far (frames only: entering and leaving are counted).
  std::string output() const;
  int enters() const;
  int leaves() const;
  bool entered() const;
  /// Bytes queued that the terminal has not taken.
  std::string queued() const;

 private:
  friend class FakeTerminal;
  mutable std::mutex mutex_;
  std::string output_;
  std::optional<TerminalSize> size_ = TerminalSize{40, 10};
  int enters_ = 0;
  int leaves_ = 0;
  bool entered_ = false;
  bool failEnter_ = false;
  bool stuck_ = false;
  bool foreground_ = true;
  std::string queued_;
  int inputRead_ = -1;
  int inputWrite_ = -1;
};

/// A terminal without a tty: keys from a pipe, frames into a FakeScreen.
class FakeTerminal final : public Terminal {
 public:
  explicit FakeTerminal(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)) {}
  base::Status enter() override;
  void leave() override;
  base::Status write(std::string_view bytes) override;
  base::Status flush() override;
  bool pending() const override;
  bool foreground() const override;
  std::optional<TerminalSize> size() override;
  int inputFd() const override { return screen_->inputRead_; }

 private:
  std::shared_ptr<FakeScreen> screen_;
};

}  // namespace nozzlefetch::tui::term::testing
