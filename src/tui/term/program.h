#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time_point.h"
#include "tui/term/terminal.h"

// A small model/update/view message loop for a full-screen terminal program.
// It knows messages, commands, a frame of text and a terminal, and nothing of
// what is drawn.
namespace nozzlefetch::tui::term {

class Cmd;

/// Any message. A model's Update ignores kinds it does not know.
using Msg = std::any;

/// A key press by name: "q", "Q", "ctrl+c", "esc", "enter", "tab",
/// "backspace", "up", "down", "left", "right", "home", "end", "pgup",
/// "pgdown", "insert", "delete", "f1".."f12", "shift+tab", modified keys as
/// "ctrl+up", "alt+x"; a printable character (UTF-8) is itself. While the
/// program handles signals, "ctrl+z" suspends it as SIGTSTP does and is not
/// passed on.
struct KeyMsg {
  std::string Key;
};

/// The terminal's size in character cells; sent at start and after every
/// change of size.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

/// The function form of a command; declared here for Cmd's constructor.
Cmd Run(std::function<std::any(std::stop_token)> fn);

/// What a stream command delivers its messages through: waits until the loop
/// has handled the message this stream sent before (one at a time, so a slow
/// loop holds the stream back instead of piling messages up), then posts
/// `msg`. False, and `msg` dropped, once the loop has ended.
using Send = std::function<bool(Msg msg)>;

/// A command: a value that is empty (no command), a function run on a worker
/// thread whose returned message is posted to the loop (an empty Msg posts
/// nothing), a stream, a batch, the quit command, or a one-shot timer.
/// Copyable. Worker threads are kept for the loop's run and reused.
///
/// A function taking a std::stop_token sees the program's stop token: it is
/// triggered when the loop ends, so a blocking wait given that token returns.
/// A function still running a short grace period after the loop ended is left
/// behind (detached); its message is dropped.
class Cmd {
 public:
  /// No command.
  Cmd() = default;
  /// A function `Msg()` or `Msg(std::stop_token)` run on a worker thread.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Cmd> &&
             (std::is_invocable_r_v<Msg, F&> || std::is_invocable_r_v<Msg, F&, std::stop_token>))
  Cmd(F fn)  // NOLINT: commands are written as plain lambdas
      : Cmd(fromFunction(std::move(fn))) {}

  /// False for the empty command.
  explicit operator bool() const { return node_ != nullptr; }

  struct Node;
  const Node* node() const { return node_.get(); }

 private:
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Quit();
  friend Cmd Tick(std::chrono::nanoseconds after,
                  std::function<Msg(base::TimePoint fired)> fn);
  friend Cmd Run(std::function<Msg(std::stop_token)> fn);
  friend Cmd Stream(std::function<void(std::stop_token, const Send&)> fn);

  explicit Cmd(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  template <class F>
  static Cmd fromFunction(F fn) {
    if constexpr (std::is_invocable_r_v<Msg, F&, std::stop_token>) {
      return Run(std::function<Msg(std::stop_token)>(std::move(fn)));
    } else {
      return Run([fn = std::move(fn)](std::stop_token) mutable -> Msg { return fn(); });
    }
  }

  std::shared_ptr<const Node> node_;
};

/// Runs every non-empty command of `cmds` at the same time, each delivering
/// its own message. Empty when none is left.
Cmd Batch(std::vector<Cmd> cmds);

/// Ends the loop. Messages already in the loop's inbox when the quit is
/// handled are still passed to Update first; nothing after them is.
Cmd Quit();

/// Fires once, `after` from when the command was made (the start of the Init
/// or Update call that returned it, on the program's clock), and delivers
/// fn(time it fired). `fn` runs on the loop thread and must be quick.
Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(base::TimePoint fired)> fn);

/// `fn` on a worker thread with the program's stop token.
Cmd Run(std::function<Msg(std::stop_token)> fn);

/// `fn` on a worker thread with the program's stop token and a Send: one
/// command that delivers any number of messages, in order, each handled by
/// Update before the next is posted. Ends when `fn` returns.
Cmd Stream(std::function<void(std::stop_token, const Send&)> fn);

/// A program's state. Init, Update and View are called on the loop thread
/// only, one at a time; nothing else touches the model while the loop runs.
class Model {
 public:
  virtual ~Model() = default;
  /// The first command, run when the loop starts.
  virtual Cmd Init() = 0;
  /// Applies one message; returns the next command or an empty one.
  virtual Cmd Update(const Msg& msg) = 0;
  /// The screen as text: rows separated by "\n". Must not write anywhere.
  virtual std::string View() const = 0;
};

/// Reads the time; null means base::TimePoint::now.
using NowFunction = std::function<base::TimePoint()>;

struct ProgramOptions {
  /// Where to draw and read keys. Null: the controlling terminal, which also
  /// decides the drawing layer's colour profile.
  std::unique_ptr<Terminal> terminal;
  /// The clock timers and frame pacing run on. A clock that does not follow
  /// real time must call Program::wake() after each move.
  NowFunction now;
  /// The shortest time between two frames (about 60 a second); zero draws
  /// after every batch of messages.
  std::chrono::nanoseconds frameInterval = std::chrono::microseconds(16'667);
  /// Handle SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP/SIGCONT, SIGPIPE and
  /// the fatal signals while the loop runs (one program at a time), and
  /// suspend on Ctrl+Z.
  bool catchSignals = true;
  /// With catchSignals: once the loop ended, SIGINT, SIGTERM and SIGHUP are
  /// held until base::TerminationHold::release(), which the caller must
  /// call after the terminal's output was handed off (at the program's end).
  bool holdTerminationOnLeave = false;
  /// How long the end of the loop waits for commands still running.
  std::chrono::nanoseconds stragglerGrace = std::chrono::milliseconds(200);
  /// The keys the model acts on (its quit keys). When keys come in faster
  /// than the loop takes them (a paste, a stuck key) only the newest few wait
  /// for it, and these are kept over the others. Null: none is preferred.
  std::function<bool(std::string_view key)> keepKey;
};

/// The loop of one model on one terminal.
class Program {
 public:
  explicit Program(std::unique_ptr<Model> model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Runs the loop on the calling thread until it ends, at most once. Hands
  /// back the final model, or an error: the terminal could not be prepared
  /// (no terminal: the text says so and names --notui), or SIGINT arrived
  /// ("program was killed: program was interrupted"). SIGTERM and SIGHUP end
  /// the loop like Quit. The final model is drawn before the terminal is
  /// restored, on every way out. Started in the background (a shell job),
  /// the loop runs without touching the terminal until it is brought to the
  /// foreground.
  base::Result<std::unique_ptr<Model>> Run();

  /// Posts `msg` to the loop as if a command had delivered it. Any thread;
  /// dropped when the loop is not running.
  void post(Msg msg);
  /// Makes the loop read its clock again (see ProgramOptions::now). Any thread.
  void wake();

  /// The inbox and command bookkeeping, shared with worker threads.
  struct Shared;

 private:
  std::unique_ptr<Model> model_;
  ProgramOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nozzlefetch::tui::term
