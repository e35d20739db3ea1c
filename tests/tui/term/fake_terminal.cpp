/*
 * Stands in for a real terminal, with a pipe as the keyboard and strings as the screen. A test
 * sets up and inspects a FakeScreen while the loop calls the FakeTerminal that shares it, possibly
 * from another thread, so the modes, counters and strings are guarded by the screen's mutex.
 * Written bytes go to queued_ first, and a flush moves them to output_ unless the screen is stuck.
 */
#include "fake_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace nozzlefetch::tui::term::testing {

FakeScreen::FakeScreen() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  inputRead_ = fds[0];
  inputWrite_ = fds[1];
}

FakeScreen::~FakeScreen() {
  ::close(inputRead_);
  if (inputWrite_ >= 0) ::close(inputWrite_);
}

void FakeScreen::type(std::string_view bytes) {
  // A pipe may take only part of the bytes, and a write blocks while it is full, so a long text
  // returns only after the reader has drained enough.
  while (!bytes.empty()) {
    const ssize_t n = ::write(inputWrite_, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeScreen::closeInput() {
  std::lock_guard lock(mutex_);
  ::close(inputWrite_);
  // The -1 keeps the destructor from closing this descriptor again.
  inputWrite_ = -1;
}

void FakeScreen::setSize(std::optional<TerminalSize> size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

void FakeScreen::failEnter() {
  std::lock_guard lock(mutex_);
  failEnter_ = true;
}

void FakeScreen::setStuck(bool stuck) {
  std::lock_guard lock(mutex_);
  stuck_ = stuck;
}

void FakeScreen::setForeground(bool foreground) {
  std::lock_guard lock(mutex_);
  foreground_ = foreground;
}

std::string FakeScreen::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

std::string FakeScreen::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

int FakeScreen::enters() const {
  std::lock_guard lock(mutex_);
  return enters_;
}

int FakeScreen::leaves() const {
  std::lock_guard lock(mutex_);
  return leaves_;
}

bool FakeScreen::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

base::Status FakeTerminal::enter() {
  std::lock_guard lock(screen_->mutex_);
  if (!screen_->foreground_) std::abort();  // the loop must not touch it then
  if (screen_->failEnter_) {
    // Clearing the flag makes one failEnter() fail one enter, which leaves enters_ and entered_
    // unchanged.
    screen_->failEnter_ = false;
    return base::Error("set terminal modes: fake failure");
  }
  ++screen_->enters_;
  screen_->entered_ = true;
  return {};
}

void FakeTerminal::leave() {
  std::lock_guard lock(screen_->mutex_);
  // A leave without a matching enter is not counted, so leaves_ cannot exceed enters_.
  if (!screen_->entered_) return;
  ++screen_->leaves_;
  screen_->entered_ = false;
}

base::Status FakeTerminal::write(std::string_view bytes) {
  {
    // The lock must end with this block, since flush() locks the same non-recursive mutex.
    std::lock_guard lock(screen_->mutex_);
    screen_->queued_.append(bytes);
  }
  return flush();
}

base::Status FakeTerminal::flush() {
  std::lock_guard lock(screen_->mutex_);
  // Being stuck is not an error: the bytes stay queued until a flush after setStuck(false).
  if (!screen_->stuck_) {
    screen_->output_.append(screen_->queued_);
    screen_->queued_.clear();
  }
  return {};
}

bool FakeTerminal::pending() const {
  std::lock_guard lock(screen_->mutex_);
  return !screen_->queued_.empty();
}

bool FakeTerminal::foreground() const {
  std::lock_guard lock(screen_->mutex_);
  return screen_->foreground_;
}

std::optional<TerminalSize> FakeTerminal::size() {
  std::lock_guard lock(screen_->mutex_);
  return screen_->size_;
}

}  // namespace nozzlefetch::tui::term::testing
