#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/locale.h"
#include "base/terminal_output.h"
#include "base/write_all.h"
#include "tui/draw/charset.h"
#include "tui/draw/color.h"
#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term {
namespace {

// Alternate screen (saves the cursor), cursor hidden, autowrap off, bracketed
// paste on (so pasted text can be told from typed keys), home and clear.
constexpr std::string_view kEnterBytes =
    "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[?2004h\x1b[H\x1b[2J";
// The modes a shell may have changed while the process was stopped.
constexpr std::string_view kReenterBytes = "\x1b[?25l\x1b[?7l\x1b[?2004h";
// The same in reverse. The cursor is shown explicitly: some terminals do not
// tie its visibility to the alternate screen.
constexpr std::string_view kLeaveBytes = "\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";
// From a signal handler a frame may be half written: end its synchronized
// update first.
constexpr char kEmergencyBytes[] = "\x1b[?2026l\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";

// The emergency restore's state: filled before `emergencyArmed` is set.
std::atomic<bool> emergencyArmed{false};
int emergencyInput = -1;
int emergencyOutput = -1;
struct termios emergencyModes;

// Raw mode as cfmakeraw sets it, flag by flag.
struct termios rawModes(struct termios modes) {
  modes.c_iflag &= ~static_cast<tcflag_t>(
      IGNBRK    // a break is not ignored ...
      | BRKINT  // ... nor turned into SIGINT: it reads as a NUL byte
      | PARMRK  // no marking of parity errors with extra bytes
      | ISTRIP  // keep the eighth bit: UTF-8 needs it
      | INLCR   // NL stays NL
      | IGNCR   // CR is not dropped ...
      | ICRNL   // ... nor turned into NL: Enter reads as CR
      | IXON);  // Ctrl+S and Ctrl+Q are keys, not flow control
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes go out as written: "\n" is no CR LF
  modes.c_lflag &= ~static_cast<tcflag_t>(
      ECHO      // typed keys are not shown
      | ECHONL  // not even NL
      | ICANON  // bytes arrive at once, not a line at a time
      | ISIG    // Ctrl+C, Ctrl+Z, Ctrl+\ arrive as bytes, not signals
      | IEXTEN);  // no Ctrl+V literal-next or other extended input processing
  modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);  // eight data bits, no parity
  modes.c_cflag |= CS8;
  modes.c_cc[VMIN] = 1;   // a read returns as soon as one byte is there
  modes.c_cc[VTIME] = 0;  // without an inter-byte timer
  return modes;
}

// Whether the process group is the terminal's foreground group; true for a
// terminal without job control (not our controlling terminal). Async-signal-
// safe.
bool inForeground(int fd) {
  const pid_t group = ::tcgetpgrp(fd);
  return group < 0 || group == ::getpgrp();
}

// How long leaving waits for a slow terminal to take the rest of the output;
// what it has not taken by then goes out behind, at the latest after the
// program ended (base::TerminalOutput).
constexpr std::chrono::milliseconds kLeaveWait(250);

class ControllingTerminal final : public Terminal {
 public:
  ControllingTerminal(int input, int output, std::vector<int> owned)
      : input_(input),
        output_(output),
        owned_(std::move(owned)),
        out_(base::TerminalOutput::of(output)) {}
  ~ControllingTerminal() override {
    leave();
    for (const int fd : owned_) ::close(fd);
  }
  ControllingTerminal(const ControllingTerminal&) = delete;
  ControllingTerminal& operator=(const ControllingTerminal&) = delete;

  base::Status enter() override {
    if (!haveSaved_) {
      if (::tcgetattr(input_, &saved_) != 0) {
        return base::Error::wrap("read terminal modes", base::errnoError(errno));
      }
      haveSaved_ = true;
      emergencyInput = input_;
      emergencyOutput = out_ != nullptr ? out_->fd() : output_;
      emergencyModes = saved_;
    }
    // TCSANOW and a flush of the input rather than TCSAFLUSH, which would
    // wait for output a stuck terminal never drains.
    const struct termios raw = rawModes(saved_);
    if (::tcsetattr(input_, TCSANOW, &raw) != 0) {
      return base::Error::wrap("set terminal modes", base::errnoError(errno));
    }
    ::tcflush(input_, TCIFLUSH);
    emergencyArmed.store(true);
    base::Status written = write(entered_ ? kReenterBytes : kEnterBytes);
    if (!written.ok()) {
      leave();
      return written;
    }
    entered_ = true;
    return {};
  }

  void leave() override {
    if (!emergencyArmed.exchange(false)) return;
    const bool wasEntered = entered_;
    entered_ = false;
    // In the background the shell owns the modes; it set its own already.
    if (!foreground()) return;
    if (wasEntered) static_cast<void>(write(kLeaveBytes));
    if (out_ != nullptr) out_->drain(kLeaveWait);
    // Now, not after the output drained (TCSAFLUSH): a slow or paused
    // terminal would hold the program up. What still waits is escape
    // sequences and a CR LF, which output processing leaves as they look.
    ::tcsetattr(input_, TCSANOW, &saved_);
    ::tcflush(input_, TCIFLUSH);
  }

  void handOff() override {
    if (out_ != nullptr) out_->handOff();
  }

  base::Status write(std::string_view bytes) override {
    if (out_ != nullptr) return out_->write(bytes);
    // No description of our own: plain blocking writes, as a last resort.
    base::Status written = base::writeAll(output_, bytes);
    if (!written.ok()) return base::Error::wrap("write to terminal", std::move(written).takeError());
    return {};
  }

  base::Status flush() override { return out_ != nullptr ? out_->flush() : base::Status(); }

  // Output waiting here, or in the kernel where the terminal tells (a serial
  // line does; a pseudo-terminal always says none): a slow line then gets
  // the next frame once it sent the last, not a kernel buffer of them.
  bool pending() const override {
    if (out_ != nullptr && out_->pending()) return true;
    int queued = 0;
    return ::ioctl(output_, TIOCOUTQ, &queued) == 0 && queued > 0;
  }

  bool foreground() const override { return inForeground(input_); }

  std::optional<TerminalSize> size() override {
    struct winsize ws {};
    if (::ioctl(output_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
      return std::nullopt;
    }
    return TerminalSize{ws.ws_col, ws.ws_row};
  }

  int inputFd() const override { return input_; }

 private:
  const int input_;
  const int output_;
  const std::vector<int> owned_;
  // Frames go out through it, so a terminal that takes nothing never blocks.
  base::TerminalOutput* const out_;
  struct termios saved_ {};
  bool haveSaved_ = false;
  bool entered_ = false;
};

bool writable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

base::Result<std::unique_ptr<Terminal>> openControllingTerminal() {
  const bool inputIsTerminal = ::isatty(STDIN_FILENO) == 1;
  const bool outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  int tty = -1;
  int openErrno = 0;
  if (!inputIsTerminal || !outputIsTerminal) {
    tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) openErrno = errno;
  }
  const int input = inputIsTerminal ? STDIN_FILENO : tty;
  int output = outputIsTerminal ? STDOUT_FILENO : tty;
  // Without a controlling terminal a terminal on standard input still serves.
  if (output < 0 && inputIsTerminal && writable(STDIN_FILENO)) output = STDIN_FILENO;
  if (input < 0 || output < 0) {
    if (tty >= 0) ::close(tty);
    return base::Error::wrap(kNoTerminalText,
                             base::Error::wrap("open /dev/tty", base::errnoError(openErrno)));
  }
  // Such a terminal cannot address the cursor: a full screen would be
  // garbage on it, so it counts as no terminal.
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") {
    if (tty >= 0) ::close(tty);
    return base::Error(std::string(term == nullptr || *term == '\0' ? kUnsetTermText
                                                                      : kDumbTermText));
  }
  // Colours follow the screen, not a redirected standard output; its glyphs
  // follow the locale.
  detectColorProfileFor(output);
  setCharset(base::localeIsUtf8() ? Charset::Utf8 : Charset::Ascii);
  std::vector<int> owned;
  if (tty >= 0) owned.push_back(tty);
  return std::unique_ptr<Terminal>(new ControllingTerminal(input, output, std::move(owned)));
}

void emergencyRestore() noexcept {
  if (!emergencyArmed.exchange(false)) return;
  if (!inForeground(emergencyInput)) return;
  // Non-blocking: a terminal that takes nothing loses these bytes, it does
  // not hold up the fatal signal.
  [[maybe_unused]] const ssize_t written =
      ::write(emergencyOutput, kEmergencyBytes, sizeof kEmergencyBytes - 1);
  ::tcsetattr(emergencyInput, TCSANOW, &emergencyModes);
  ::tcflush(emergencyInput, TCIFLUSH);
}

}  // namespace nozzlefetch::tui::term
