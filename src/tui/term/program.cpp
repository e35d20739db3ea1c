// The public face of the terminal runtime: Program sets up the terminal,
// the signals, the wake pipe and the reader thread around one message loop
// (loop.cpp) and takes them down again in reverse.
#include "tui/term/program.h"

#include <mutex>
#include <optional>

#include "tui/term/inbox_internal.h"
#include "tui/term/loop.h"
#include "tui/term/reader.h"
#include "tui/term/signals_internal.h"
#include "tui/term/terminal.h"
#include "tui/term/wake_pipe.h"
#include "tui/term/window_size.h"
#include "tui/term/worker_pool.h"

namespace nozzlefetch::tui::term {

namespace {

// Leaves the terminal on every way out of the loop.
class EnteredTerminal {
 public:
  explicit EnteredTerminal(Terminal& terminal) : terminal_(terminal) {}
  ~EnteredTerminal() { terminal_.leave(); }
  EnteredTerminal(const EnteredTerminal&) = delete;
  EnteredTerminal& operator=(const EnteredTerminal&) = delete;

 private:
  Terminal& terminal_;
};

}  // namespace

Program::Program(std::unique_ptr<Model> model, ProgramOptions options)
    : model_(std::move(model)), options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

Program::~Program() = default;

void Program::post(Msg msg) {
  if (msg.has_value()) shared_->post(std::move(msg));
}

void Program::wake() { shared_->post(WakeMsg{}); }

base::Result<std::unique_ptr<Model>> Program::Run() {
  if (!model_) return base::Error("the program has already run");
  std::unique_ptr<Terminal> opened;
  Terminal* terminal = options_.terminal.get();
  if (terminal == nullptr) {
    base::Result<std::unique_ptr<Terminal>> controlling = openControllingTerminal();
    if (!controlling.ok()) return std::move(controlling).takeError();
    opened = std::move(controlling.value());
    terminal = opened.get();
  }
  base::Status status;
  // Commands run here; it goes after the wait for stragglers below, and
  // leaves behind a command still running then.
  WorkerPool workers;
  {
    WakePipe pipe;
    if (pipe.error() != 0) {
      return base::Error::wrap("make wake pipe", base::errnoError(pipe.error()));
    }
    // Signals are caught before the terminal is entered and released after
    // it was left, so none can leave it in raw mode.
    // The loop's signals are held back everywhere but in the reader's wait,
    // so a handler always interrupts that wait (commands started by the loop
    // inherit the mask).
    std::optional<WakingSignalsBlocked> blocked;
    std::unique_ptr<SignalScope> signals;
    if (options_.catchSignals) {
      blocked.emplace();
      base::Result<std::unique_ptr<SignalScope>> installed = SignalScope::install(pipe.writeFd());
      if (!installed.ok()) return std::move(installed).takeError();
      signals = std::move(installed.value());
    }
    // A background job waits for fg without touching the terminal, and
    // termination signals still end it there.
    const bool foreground = terminal->foreground();
    if (foreground) {
      base::Status entered = terminal->enter();
      if (!entered.ok()) return std::move(entered).takeError();
    }
    EnteredTerminal leaveOnExit(*terminal);
    OpenInbox inbox(*shared_);
    // The size is the first message, ahead of any key.
    const TerminalSize size = windowSize(*terminal);
    shared_->post(WindowSizeMsg{size.Width, size.Height});
    Reader reader(*terminal, pipe, blocked ? &blocked->before() : nullptr, !foreground,
                  options_.keepKey, shared_);
    status = Loop(*model_, *terminal, reader, options_, shared_, workers, signals.get(), foreground)
                 .run(size);
    // The terminal is being left: a termination signal from now on must
    // wait until the last output was handed off.
    if (signals && options_.holdTerminationOnLeave) signals->holdTermination();
  }
  {
    // Commands still running had the stop requested; give them a moment.
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, options_.stragglerGrace,
                              [this] { return shared_->running == 0; });
  }
  if (!status.ok()) return std::move(status).takeError();
  return std::move(model_);
}

}  // namespace nozzlefetch::tui::term
