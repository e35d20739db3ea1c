#include "tui/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "tui/term/command_internal.h"
#include "tui/term/inbox_internal.h"
#include "tui/term/key_decoder.h"
#include "tui/term/renderer.h"
#include "tui/term/signals_internal.h"
#include "tui/term/terminal.h"
#include "tui/term/worker_pool.h"

namespace nozzlefetch::tui::term {

namespace {

using Shared = Program::Shared;
using SteadyClock = std::chrono::steady_clock;

// Messages of the loop itself; models never see them.
struct QuitMsg {};       // Quit, SIGTERM, SIGHUP, the terminal went away
struct InterruptMsg {};  // SIGINT
struct ResizeMsg {};     // SIGWINCH
struct SuspendMsg {};    // SIGTSTP
struct ResumeMsg {};     // SIGCONT
struct WakeMsg {};       // the clock moved
struct KeysMsg {};       // keys wait in Shared::keys

// Keys typed faster than the loop takes them: more than a person types
// between two turns of the loop, so only floods lose keys.
constexpr std::size_t kMaxQueuedKeys = 64;
// How often a loop in the background looks whether it has the terminal now:
// a shell's fg gives it without a signal when the job was not stopped.
constexpr std::chrono::milliseconds kForegroundPoll(100);
// How often output the terminal did not take is tried again.
constexpr std::chrono::milliseconds kOutputRetry(20);

constexpr TerminalSize kFallbackSize{80, 24};

std::optional<int> positiveEnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 10000) return std::nullopt;
  return static_cast<int>(value);
}

// The terminal's size; else COLUMNS and LINES; else 80 × 24.
TerminalSize sizeOf(Terminal& terminal) {
  if (std::optional<TerminalSize> size = terminal.size()) return *size;
  TerminalSize size = kFallbackSize;
  size.Width = positiveEnvironmentNumber("COLUMNS").value_or(size.Width);
  size.Height = positiveEnvironmentNumber("LINES").value_or(size.Height);
  return size;
}

// A non-blocking pipe: signal handlers and the loop's end wake the reader.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    } else {
      error_ = errno;
    }
  }
  ~WakePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int error() const { return error_; }
  int readFd() const { return read_; }
  int writeFd() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
  int error_ = 0;
};

// Reads keys and wake bytes on a thread of its own and posts them.
class Reader {
 public:
  // `waitMask`: the signal mask while waiting, null to keep the thread's.
  // `paused`: the process starts in the background, where it must not read.
  Reader(const Terminal& terminal, const WakePipe& pipe, const sigset_t* waitMask, bool paused,
         std::function<bool(std::string_view)> keep, std::shared_ptr<Shared> shared)
      : terminal_(terminal),
        wakeFd_(pipe.writeFd()),
        keep_(std::move(keep)),
        paused_(paused),
        thread_([this, readFd = pipe.readFd(), waitMask, shared = std::move(shared)] {
          run(readFd, waitMask, *shared);
        }) {}
  ~Reader() {
    stopping_.store(true);
    nudge();
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Stops or resumes reading keys: a read in the background would stop the
  // process (or fail), and the keys typed there are the shell's.
  void pauseInput(bool paused) {
    paused_.store(paused);
    nudge();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void nudge() {
    const char byte = kStopByte;
    // A full pipe wakes the reader as well, which then sees the flags.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &byte, 1);
  }

  void run(int readFd, const sigset_t* waitMask, Shared& shared) {
    KeyDecoder decoder;
    const int inputFd = terminal_.inputFd();
    std::array<struct pollfd, 2> fds = {{{inputFd, POLLIN, 0}, {readFd, POLLIN, 0}}};
    std::array<char, 4096> buffer;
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
          postKeys(shared, decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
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
      timeOut(decoder, lastInput, shared);
    }
  }

  // How long the decoder waits for more: a lone ESC briefly, a paste longer.
  static std::optional<struct timespec> decoderWait(const KeyDecoder& decoder,
                                                   Clock::time_point lastInput) {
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

  void timeOut(KeyDecoder& decoder, Clock::time_point lastInput, Shared& shared) {
    const Clock::duration idle = Clock::now() - lastInput;
    if (decoder.pending() && idle >= std::chrono::milliseconds(kLoneEscapeMillis)) {
      postKeys(shared, decoder.flush());
    }
    if (!decoder.pending() && decoder.pasting() &&
        idle >= std::chrono::milliseconds(kPasteIdleMillis)) {
      decoder.endPaste();
    }
  }

  static void readWakeBytes(int readFd, Shared& shared, std::array<char, 4096>& buffer) {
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

  // Queues the keys for the loop, dropping the oldest it does not act on
  // beyond the bound; one message in the inbox stands for all of them.
  void postKeys(Shared& shared, std::vector<std::string> keys) {
    if (keys.empty()) return;
    {
      std::lock_guard lock(shared.mutex);
      if (!shared.open) return;
      for (std::string& key : keys) {
        shared.keys.push_back(std::move(key));
        if (shared.keys.size() > kMaxQueuedKeys) dropOne(shared.keys);
      }
      if (shared.keysPosted) return;
      shared.keysPosted = true;
      shared.inbox.push_back(KeysMsg{});
    }
    shared.changed.notify_all();
  }

  void dropOne(std::deque<std::string>& keys) const {
    auto dropped = std::find_if(keys.begin(), keys.end(),
                                [this](const std::string& key) { return !keep_ || !keep_(key); });
    keys.erase(dropped == keys.end() ? keys.begin() : dropped);
  }

  const Terminal& terminal_;
  const int wakeFd_;
  const std::function<bool(std::string_view)> keep_;
  std::atomic<bool> paused_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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

// Opens the inbox for the loop; closes it and stops the commands at its end.
class OpenInbox {
 public:
  explicit OpenInbox(Shared& shared) : shared_(shared) {
    std::lock_guard lock(shared_.mutex);
    shared_.open = true;
  }
  ~OpenInbox() {
    std::deque<Msg> dropped;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.open = false;
      dropped.swap(shared_.inbox);
      shared_.keys.clear();
      shared_.keysPosted = false;
    }
    shared_.handled.notify_all();
    shared_.stop.request_stop();
  }
  OpenInbox(const OpenInbox&) = delete;
  OpenInbox& operator=(const OpenInbox&) = delete;

 private:
  Shared& shared_;
};

struct Timer {
  base::TimePoint due;
  std::function<Msg(base::TimePoint)> fn;
};

class Loop {
 public:
  Loop(Model& model, Terminal& terminal, Reader& reader, const ProgramOptions& options,
       std::shared_ptr<Shared> shared, WorkerPool& workers, SignalScope* signals)
      : model_(model),
        terminal_(terminal),
        reader_(reader),
        options_(options),
        shared_(std::move(shared)),
        workers_(workers),
        signals_(signals) {}

  // Runs until the loop ends; `size` was announced to the model already.
  // `entered`: the terminal is set up; else the process is in the background.
  base::Status run(TerminalSize size, bool entered) {
    size_ = size;
    background_ = !entered;
    const base::TimePoint made = now();
    execute(model_.Init(), made);
    while (!ended_) {
      fireTimers();
      if (ended_) break;
      if (background_ && terminal_.foreground()) toForeground();
      if (ended_) break;
      flushOutput();
      draw();
      if (ended_) break;
      std::deque<Msg> messages = waitForMessages();
      for (Msg& msg : messages) {
        handle(msg);
        if (ended_) break;
      }
    }
    drawFinal();
    return std::move(status_);
  }

 private:
  base::TimePoint now() const { return options_.now ? options_.now() : base::TimePoint::now(); }

  void end(base::Status status) {
    ended_ = true;
    status_ = std::move(status);
  }

  void handle(const Msg& msg) {
    const std::type_info& type = msg.type();
    if (type == typeid(QuitMsg)) {
      end({});
    } else if (type == typeid(InterruptMsg)) {
      end(base::Error::wrap("program was killed", base::Error("program was interrupted")));
    } else if (type == typeid(ResizeMsg)) {
      checkSize();
    } else if (type == typeid(SuspendMsg)) {
      suspend();
    } else if (type == typeid(ResumeMsg)) {
      resume();
    } else if (type == typeid(KeysMsg)) {
      takeKeys();
    } else if (type == typeid(StreamMsg)) {
      const auto& delivery = std::any_cast<const StreamMsg&>(msg);
      update(delivery.msg);
      shared_->release(*delivery.stream);
    } else if (type != typeid(WakeMsg)) {
      update(msg);
    }
  }

  void takeKeys() {
    std::deque<std::string> keys;
    {
      std::lock_guard lock(shared_->mutex);
      keys.swap(shared_->keys);
      shared_->keysPosted = false;
    }
    for (std::string& key : keys) update(KeyMsg{std::move(key)});
  }

  void update(const Msg& msg) {
    const base::TimePoint made = now();
    Cmd cmd = model_.Update(msg);
    dirty_ = true;
    execute(cmd, made);
  }

  void execute(const Cmd& cmd, const base::TimePoint& made) {
    const Cmd::Node* node = cmd.node();
    if (node == nullptr) return;
    switch (node->kind) {
      case Cmd::Node::Kind::kQuit:
        // Behind what is already in the inbox, which Update still sees.
        shared_->post(QuitMsg{});
        break;
      case Cmd::Node::Kind::kTimer:
        timers_.push_back(Timer{made.plus(node->after), node->timer});
        break;
      case Cmd::Node::Kind::kBatch:
        for (const Cmd& part : node->batch) execute(part, made);
        break;
      case Cmd::Node::Kind::kFunction:
        start(node->function);
        break;
      case Cmd::Node::Kind::kStream:
        start([shared = shared_, fn = node->stream](std::stop_token stop) -> Msg {
          const auto stream = std::make_shared<StreamState>();
          fn(stop, [shared, stream](Msg msg) { return shared->send(stream, std::move(msg)); });
          return {};
        });
        break;
    }
  }

  void start(const std::function<Msg(std::stop_token)>& fn) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    }
    const bool started = workers_.submit([shared = shared_, fn] {
      Msg msg = fn(shared->stop.get_token());
      if (msg.has_value()) shared->post(std::move(msg));
      bool ended = false;
      {
        std::lock_guard lock(shared->mutex);
        --shared->running;
        ended = !shared->open;
      }
      // Only the end of the loop waits for commands; while it runs this
      // would wake it for nothing.
      if (ended) shared->changed.notify_all();
    });
    if (!started) {
      std::lock_guard lock(shared_->mutex);
      --shared_->running;
    }
  }

  void fireTimers() {
    if (timers_.empty()) return;
    const base::TimePoint fired = now();
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (!it->due.after(fired)) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Timer& a, const Timer& b) { return b.due.after(a.due); });
    for (Timer& timer : due) {
      Msg msg = timer.fn(fired);
      if (msg.has_value()) handle(msg);
      if (ended_) return;
    }
  }

  // A frame is drawn once the terminal has taken the one before: while it
  // takes nothing the model goes on changing, and its newest state is what
  // the next frame shows. A frame held back by the cap is drawn when due.
  void draw() {
    if (background_ || !dirty_ || terminal_.pending() || SteadyClock::now() < nextFrame_) return;
    render();
  }

  void render() {
    const std::string bytes = renderer_.render(model_.View(), size_);
    dirty_ = false;
    nextFrame_ = SteadyClock::now() + options_.frameInterval;
    if (bytes.empty()) return;
    // A terminal that fails a write is gone: end as on a hang-up.
    if (!terminal_.write(bytes).ok()) lose();
  }

  void flushOutput() {
    if (!background_ && terminal_.pending() && !terminal_.flush().ok()) lose();
  }

  void lose() {
    usable_ = false;
    end({});
  }

  // The screen shows how the run ended, even when the last change came
  // within the frame cap; skipped when the terminal takes nothing.
  void drawFinal() {
    if (background_ || !usable_ || !terminal_.drain()) return;
    if (dirty_) render();
  }

  // How long the inbox may be waited on before a timer or a frame is due.
  std::optional<std::chrono::nanoseconds> timeout() const {
    std::optional<std::chrono::nanoseconds> wait;
    if (!timers_.empty()) {
      const base::TimePoint current = now();
      for (const Timer& timer : timers_) {
        const std::chrono::nanoseconds left = timer.due.since(current);
        if (!wait || left < *wait) wait = left;
      }
    }
    std::optional<std::chrono::nanoseconds> left;
    if (background_) {
      left = kForegroundPoll;
    } else if (terminal_.pending()) {
      left = kOutputRetry;
    } else if (dirty_) {
      left = nextFrame_ - SteadyClock::now();
    }
    if (left && (!wait || *left < *wait)) wait = left;
    if (wait && wait->count() < 0) wait = std::chrono::nanoseconds(0);
    return wait;
  }

  std::deque<Msg> waitForMessages() {
    const std::optional<std::chrono::nanoseconds> wait = timeout();
    std::unique_lock lock(shared_->mutex);
    const auto ready = [this] { return !shared_->inbox.empty(); };
    if (wait) {
      shared_->changed.wait_for(lock, *wait, ready);
    } else {
      shared_->changed.wait(lock, ready);
    }
    std::deque<Msg> messages;
    messages.swap(shared_->inbox);
    return messages;
  }

  void checkSize() {
    const TerminalSize size = sizeOf(terminal_);
    if (size == size_) return;
    size_ = size;
    update(WindowSizeMsg{size.Width, size.Height});
  }

  void suspend() {
    if (signals_ == nullptr) return;
    reader_.pauseInput(true);
    if (!background_) terminal_.leave();
    signals_->suspendProcess();
    resume();
  }

  // After a stop (or a failed read): the screen again in the foreground;
  // in the background nothing of the terminal is touched until fg.
  void resume() {
    if (!terminal_.foreground()) {
      background_ = true;
      reader_.pauseInput(true);
      return;
    }
    toForeground();
  }

  // Raw mode and the screen again, then everything repainted.
  void toForeground() {
    background_ = false;
    base::Status entered = terminal_.enter();
    if (!entered.ok()) {
      usable_ = false;
      end(std::move(entered));
      return;
    }
    reader_.pauseInput(false);
    renderer_.invalidate();
    dirty_ = true;
    checkSize();
  }

  Model& model_;
  Terminal& terminal_;
  Reader& reader_;
  const ProgramOptions& options_;
  std::shared_ptr<Shared> shared_;
  WorkerPool& workers_;
  SignalScope* signals_;
  std::vector<Timer> timers_;
  Renderer renderer_;
  TerminalSize size_;
  bool dirty_ = false;
  SteadyClock::time_point nextFrame_{};
  bool background_ = false;  // waiting for the terminal's foreground
  bool usable_ = true;       // false once the terminal failed
  bool ended_ = false;
  base::Status status_;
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
    const TerminalSize size = sizeOf(*terminal);
    shared_->post(WindowSizeMsg{size.Width, size.Height});
    Reader reader(*terminal, pipe, blocked ? &blocked->before() : nullptr, !foreground,
                  options_.keepKey, shared_);
    status = Loop(*model_, *terminal, reader, options_, shared_, workers, signals.get())
                 .run(size, foreground);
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
