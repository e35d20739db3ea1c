// The reader thread (see reader.h).
#include "tui/term/reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "tui/term/key_decoder.h"
#include "tui/term/signals_internal.h"

namespace nozzlefetch::tui::term {
namespace {

using Clock = std::chrono::steady_clock;
using Buffer = std::array<char, 4096>;

// How long the decoder waits for more: a lone ESC briefly, a paste longer.
std::optional<struct timespec> decoderWait(const KeyDecoder& decoder, Clock::time_point lastInput) {
  std::chrono::milliseconds after;
  if (decoder.pending()) {
    after = std::chrono::milliseconds(kLoneEscapeMillis);
  } else if (decoder.pasting()) {
    after = std::chrono::milliseconds(kPasteIdleMillis);
  } else {
    return std::nullopt;
  }
  const auto left = std::max(Clock::duration::zero(), lastInput + after - Clock::now());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

// A lone ESC that waited long enough is a key; a paste whose end never came
// stops holding the keys back.
std::vector<std::string> timeOut(KeyDecoder& decoder, Clock::time_point lastInput) {
  std::vector<std::string> keys;
  const Clock::duration idle = Clock::now() - lastInput;
  if (decoder.pending() && idle >= std::chrono::milliseconds(kLoneEscapeMillis)) {
    keys = decoder.flush();
  }
  if (!decoder.pending() && decoder.pasting() &&
      idle >= std::chrono::milliseconds(kPasteIdleMillis)) {
    decoder.endPaste();
  }
  return keys;
}

void readWakeBytes(int readFd, Program::Shared& shared, Buffer& buffer) {
  const ssize_t n = ::read(readFd, buffer.data(), buffer.size());
  for (ssize_t i = 0; i < n; ++i) {
    switch (buffer[static_cast<std::size_t>(i)]) {
      case kInterruptByte: shared.post(InterruptMsg{}); break;
      case kTerminateByte: shared.post(QuitMsg{}); break;
      case kResizeByte: shared.post(ResizeMsg{}); break;
      case kSuspendByte: shared.post(SuspendMsg{}); break;
      case kResumeByte: shared.post(ResumeMsg{}); break;
      default: break;
    }
  }
}

}  // namespace

Reader::Reader(const Terminal& terminal, const WakePipe& pipe, const sigset_t* waitMask,
               bool paused, std::function<bool(std::string_view)> keep,
               std::shared_ptr<Program::Shared> shared)
    : terminal_(terminal),
      wakeFd_(pipe.writeFd()),
      keep_(std::move(keep)),
      paused_(paused),
      thread_([this, readFd = pipe.readFd(), waitMask, shared = std::move(shared)] {
        run(readFd, waitMask, *shared);
      }) {}

Reader::~Reader() {
  stopping_.store(true);
  nudge();
  thread_.join();
}

void Reader::pauseInput(bool paused) {
  paused_.store(paused);
  nudge();
}

void Reader::nudge() {
  const char byte = kStopByte;
  // A full pipe wakes the reader as well, which then sees the flags.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &byte, 1);
}

void Reader::run(int readFd, const sigset_t* waitMask, Program::Shared& shared) {
  KeyDecoder decoder;
  const int inputFd = terminal_.inputFd();
  std::array<struct pollfd, 2> fds = {{{inputFd, POLLIN, 0}, {readFd, POLLIN, 0}}};
  Buffer buffer;
  bool gone = false;
  Clock::time_point lastInput = Clock::now();
  while (!stopping_.load()) {
    fds[0].fd = gone || paused_.load() ? -1 : inputFd;
    std::optional<struct timespec> wait = decoderWait(decoder, lastInput);
    const int ready = ::ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      shared.post(QuitMsg{});
      return;
    }
    if (fds[1].revents != 0) readWakeBytes(readFd, shared, buffer);
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
      if (n > 0) {
        lastInput = Clock::now();
        shared.postKeys(decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))),
                        keep_);
      } else if (n < 0 && errno == EIO && !terminal_.foreground()) {
        // Moved to the background (SIGTTIN is ignored, so the read failed
        // instead of stopping the process): the loop finds out and waits.
        paused_.store(true);
        shared.post(ResumeMsg{});
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The terminal is gone (hang-up): end like a termination signal.
        gone = true;
        shared.post(QuitMsg{});
      }
    }
    shared.postKeys(timeOut(decoder, lastInput), keep_);
  }
}

}  // namespace nozzlefetch::tui::term
