#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "base/termination_hold.h"
#include "tui/term/signals_internal.h"
#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term {
namespace {

struct Handled {
  int signal;
  char byte;
};

constexpr std::array<Handled, 6> kWakingSignals = {{{SIGINT, kInterruptByte},
                                                     {SIGTERM, kTerminateByte},
                                                     {SIGHUP, kTerminateByte},
                                                     {SIGWINCH, kResizeByte},
                                                     {SIGTSTP, kSuspendByte},
                                                     {SIGCONT, kResumeByte}}};

constexpr std::array<int, 6> kFatalSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT};

std::atomic<int> wakeDescriptor{-1};
std::atomic<bool> installed{false};
// The termination signals went to a hold that outlives the scope.
bool terminationHeld = false;

// Saved dispositions, indexed like the arrays above; written only while no
// scope is installed.
std::array<struct sigaction, kWakingSignals.size()> savedWaking;
std::array<struct sigaction, kFatalSignals.size()> savedFatal;
struct sigaction savedPipe;
struct sigaction savedTtin;

bool isHeld(int signal) {
  for (const int held : base::TerminationHold::kSignals) {
    if (held == signal) return true;
  }
  return false;
}

char byteFor(int signal) {
  for (const Handled& handled : kWakingSignals) {
    if (handled.signal == signal) return handled.byte;
  }
  return 0;
}

void onWakingSignal(int signal) {
  const int savedErrno = errno;
  const int fd = wakeDescriptor.load();
  const char byte = byteFor(signal);
  if (fd >= 0 && byte != 0) {
    // A full pipe already holds a wake-up; losing this byte is harmless.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

void onFatalSignal(int signal) {
  emergencyRestore();
  // SA_RESETHAND put the default action back; it takes effect on return.
  ::raise(signal);
}

void setHandler(int signal, void (*handler)(int), int flags, struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(signal, &action, old);
}

}  // namespace

WakingSignalsBlocked::WakingSignalsBlocked() {
  sigset_t waking;
  sigemptyset(&waking);
  for (const Handled& handled : kWakingSignals) sigaddset(&waking, handled.signal);
  ::pthread_sigmask(SIG_BLOCK, &waking, &before_);
}

WakingSignalsBlocked::~WakingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

base::Result<std::unique_ptr<SignalScope>> SignalScope::install(int wakeFd) {
  if (installed.exchange(true)) {
    return base::Error("another program is already handling the terminal's signals");
  }
  wakeDescriptor.store(wakeFd);
  for (std::size_t i = 0; i < kWakingSignals.size(); ++i) {
    setHandler(kWakingSignals[i].signal, onWakingSignal, SA_RESTART, &savedWaking[i]);
  }
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    setHandler(kFatalSignals[i], onFatalSignal, SA_RESETHAND, &savedFatal[i]);
  }
  setHandler(SIGPIPE, SIG_IGN, 0, &savedPipe);
  // A read of the terminal from the background then fails instead of
  // stopping the process, which could then not act on SIGTERM.
  setHandler(SIGTTIN, SIG_IGN, 0, &savedTtin);
  return std::unique_ptr<SignalScope>(new SignalScope());
}

SignalScope::~SignalScope() {
  ::sigaction(SIGTTIN, &savedTtin, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  for (std::size_t i = kFatalSignals.size(); i-- > 0;) {
    ::sigaction(kFatalSignals[i], &savedFatal[i], nullptr);
  }
  for (std::size_t i = kWakingSignals.size(); i-- > 0;) {
    if (terminationHeld && isHeld(kWakingSignals[i].signal)) continue;
    ::sigaction(kWakingSignals[i].signal, &savedWaking[i], nullptr);
  }
  terminationHeld = false;
  wakeDescriptor.store(-1);
  installed.store(false);
}

void SignalScope::holdTermination() {
  std::array<struct sigaction, base::TerminationHold::kSignals.size()> restore{};
  for (std::size_t held = 0; held < restore.size(); ++held) {
    for (std::size_t i = 0; i < kWakingSignals.size(); ++i) {
      if (kWakingSignals[i].signal == base::TerminationHold::kSignals[held]) {
        restore[held] = savedWaking[i];
      }
    }
  }
  base::TerminationHold::hold(restore);
  terminationHeld = true;
}

void SignalScope::suspendProcess() {
  struct sigaction ours {};
  setHandler(SIGTSTP, SIG_DFL, 0, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigset_t before;
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
  // The whole process group, as the terminal's suspend key would stop it:
  // under `sh -c`, a wrapper script or `timeout --foreground` the shell
  // waits for the job's first process, which must stop too. The default
  // action stops every thread of ours; kill returns after SIGCONT. (An
  // orphaned group is not stopped: the dashboard then simply comes back.)
  ::kill(0, SIGTSTP);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
}

}  // namespace nozzlefetch::tui::term
