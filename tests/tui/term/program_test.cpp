#include "tui/term/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "fake_terminal.h"

namespace nozzlefetch::tui::term {
namespace {

using testing::FakeScreen;
using testing::FakeTerminal;
using namespace std::chrono_literals;

// A message of the tests: a name.
struct NoteMsg {
  std::string name;
};

// A model whose Init and Update are given by the test; it records what it saw.
class ScriptedModel final : public Model {
 public:
  std::function<Cmd()> init = [] { return Cmd(); };
  std::function<Cmd(const Msg&)> update = [](const Msg&) { return Cmd(); };
  std::vector<std::string> seen;  // "key:q", "size:40x10", "note:x"

  std::atomic<bool> started{false};  // Init ran: the loop is fully set up

  Cmd Init() override {
    Cmd cmd = init();
    started = true;
    return cmd;
  }
  Cmd Update(const Msg& msg) override {
    if (const auto* key = std::any_cast<KeyMsg>(&msg)) {
      seen.push_back("key:" + key->Key);
      if (key->Key == "q") return Quit();
    } else if (const auto* size = std::any_cast<WindowSizeMsg>(&msg)) {
      seen.push_back("size:" + std::to_string(size->Width) + "x" + std::to_string(size->Height));
    } else if (const auto* note = std::any_cast<NoteMsg>(&msg)) {
      seen.push_back("note:" + note->name);
    }
    return update(msg);
  }
  // The newest entries, which the 10 rows of the fake screen show.
  std::string View() const override {
    std::string view = "seen";
    const std::size_t from = seen.size() > 8 ? seen.size() - 8 : 0;
    for (std::size_t i = from; i < seen.size(); ++i) view += "\n" + seen[i];
    return view;
  }
};

// One program on a fake terminal, run on a thread of its own; by default a
// frame after every batch of messages.
class Harness {
 public:
  explicit Harness(ProgramOptions options = {}, std::chrono::nanoseconds frameInterval = 0ns)
      : screen_(std::make_shared<FakeScreen>()) {
    options.terminal = std::make_unique<FakeTerminal>(screen_);
    options.frameInterval = frameInterval;
    auto model = std::make_unique<ScriptedModel>();
    model_ = model.get();
    options_ = std::move(options);
    program_ = std::make_unique<Program>(std::move(model), std::move(options_));
  }
  ~Harness() {
    if (running_.valid()) running_.wait();
  }

  ScriptedModel& model() { return *model_; }
  FakeScreen& screen() { return *screen_; }
  Program& program() { return *program_; }

  void start() {
    running_ = std::async(std::launch::async, [this] { return program_->Run(); });
    // Signal handlers, terminal, inbox and reader are in place before Init.
    while (!model_->started && running_.wait_for(1ms) != std::future_status::ready) {
    }
  }

  // How the loop ended; the final model stays readable through model(). A
  // generous bound only catches a hang.
  base::Status finish() {
    if (running_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      std::abort();
    }
    base::Result<std::unique_ptr<Model>> result = running_.get();
    if (!result.ok()) return std::move(result).takeError();
    final_ = std::move(result.value());
    EXPECT_EQ(final_.get(), model_) << "the final model is the one the program was given";
    return {};
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
  ScriptedModel* model_ = nullptr;
  ProgramOptions options_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Model> final_;
  std::future<base::Result<std::unique_ptr<Model>>> running_;
};

// Polls `condition` until it holds; false after a generous limit.
template <class F>
bool eventually(F condition) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t framesIn(const std::string& bytes) {
  std::size_t frames = 0;
  for (std::size_t at = bytes.find("\x1b[?2026h"); at != std::string::npos;
       at = bytes.find("\x1b[?2026h", at + 1)) {
    ++frames;
  }
  return frames;
}

TEST(ProgramTest, KeysReachUpdateAfterTheSizeAndQuitEndsTheLoop) {
  Harness harness;
  harness.start();
  harness.screen().type("ab\x1b[A");
  harness.screen().type("q");
  const base::Status status = harness.finish();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(harness.model().seen, (std::vector<std::string>{"size:40x10", "key:a", "key:b", "key:up",
                                                  "key:q"}));
  EXPECT_EQ(harness.screen().enters(), 1);
  EXPECT_EQ(harness.screen().leaves(), 1);
}


TEST(ProgramTest, BatchRunsEveryCommandOnWorkerThreads) {
  Harness harness;
  std::atomic<int> arrived{0};
  // Each command waits for the other: they can only finish when run at once.
  harness.model().init = [&] {
    auto meet = [&arrived](std::string name) {
      return [&arrived, name]() -> Msg {
        ++arrived;
        while (arrived.load() < 2) std::this_thread::yield();
        return NoteMsg{name};
      };
    };
    return Batch({meet("a"), Cmd(), meet("b")});
  };
  int notes = 0;
  harness.model().update = [&notes](const Msg& msg) -> Cmd {
    if (std::any_cast<NoteMsg>(&msg) != nullptr && ++notes == 2) return Quit();
    return {};
  };
  harness.start();
  ASSERT_TRUE(harness.finish().ok());
  std::vector<std::string> seen = harness.model().seen;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"note:a", "note:b", "size:40x10"}));
}

TEST(ProgramTest, EmptyBatchAndEmptyMessagesDeliverNothing) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  Harness harness;
  harness.model().init = [] { return Batch({[]() -> Msg { return {}; }}); };
  harness.start();
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  EXPECT_EQ(harness.model().seen, (std::vector<std::string>{"size:40x10", "key:q"}));
}

// A clock the test moves by hand.
class ManualClock {
 public:
  base::TimePoint now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ = now_.plus(by);
  }

 private:
  std::mutex mutex_;
  base::TimePoint now_ = base::TimePoint::fromWall(base::TimePoint::Wall(std::chrono::hours(1000)));
};

TEST(ProgramTest, TimerFiresOnceItsDurationAfterItWasMade) {
  ManualClock clock;
  const base::TimePoint start = clock.now();
  ProgramOptions options;
  options.now = [&clock] { return clock.now(); };
  Harness harness(std::move(options));
  std::mutex mutex;
  std::vector<base::TimePoint> fired;
  harness.model().init = [&] {
    return Tick(1s, [&](base::TimePoint at) -> Msg {
      std::lock_guard lock(mutex);
      fired.push_back(at);
      return NoteMsg{"tick"};
    });
  };
  harness.model().update = [](const Msg& msg) -> Cmd {
    if (std::any_cast<NoteMsg>(&msg) != nullptr) return Quit();
    return {};
  };
  harness.start();
  const auto firedCount = [&] {
    std::lock_guard lock(mutex);
    return fired.size();
  };
  clock.advance(999ms);
  harness.program().wake();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(firedCount(), 0u);
  clock.advance(1ms);
  harness.program().wake();
  ASSERT_TRUE(harness.finish().ok());
  ASSERT_EQ(firedCount(), 1u);
  EXPECT_EQ(fired[0].since(start), 1s);
}

TEST(ProgramTest, QuitStillPassesMessagesAlreadyInTheInbox) {
  Harness harness;
  Program& program = harness.program();
  harness.model().update = [&program](const Msg& msg) -> Cmd {
    if (std::any_cast<WindowSizeMsg>(&msg) != nullptr) {
      program.post(NoteMsg{"before 1"});
      program.post(NoteMsg{"before 2"});
      return Quit();
    }
    if (const auto* note = std::any_cast<NoteMsg>(&msg); note && note->name == "before 1") {
      program.post(NoteMsg{"after quit"});  // behind the quit: never seen
      return Quit();
    }
    return {};
  };
  harness.start();
  ASSERT_TRUE(harness.finish().ok());
  EXPECT_EQ(harness.model().seen,
            (std::vector<std::string>{"size:40x10", "note:before 1", "note:before 2"}));
}

TEST(ProgramTest, StreamDeliversItsMessagesInOrderEachHandledBeforeTheNext) {
  Harness harness;
  std::atomic<int> handled{0};
  std::atomic<int> postedEarly{0};
  harness.model().init = [&] {
    return Stream([&](std::stop_token, const Send& send) {
      for (int i = 0; i < 5; ++i) {
        if (!send(NoteMsg{"s" + std::to_string(i)})) return;
        // Once message i is posted, every one before it was handled.
        if (handled.load() < i) ++postedEarly;
      }
    });
  };
  harness.model().update = [&](const Msg& msg) -> Cmd {
    if (std::any_cast<NoteMsg>(&msg) == nullptr) return {};
    std::this_thread::sleep_for(2ms);  // a slow Update: the stream must wait
    return ++handled == 5 ? Quit() : Cmd();
  };
  harness.start();
  ASSERT_TRUE(harness.finish().ok());
  EXPECT_EQ(harness.model().seen, (std::vector<std::string>{"size:40x10", "note:s0", "note:s1",
                                                           "note:s2", "note:s3", "note:s4"}));
  EXPECT_EQ(postedEarly.load(), 0);
}

TEST(ProgramTest, StreamSendFailsOnceTheLoopHasEnded) {
  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> sent = ended->get_future();
  Harness harness;
  harness.model().init = [ended] {
    return Stream([ended](std::stop_token, const Send& send) {
      int count = 0;
      while (send(NoteMsg{"n" + std::to_string(count)})) ++count;
      ended->set_value(count);
    });
  };
  harness.model().update = [](const Msg& msg) -> Cmd {
    if (std::any_cast<NoteMsg>(&msg) != nullptr) return Quit();
    return {};
  };
  harness.start();
  ASSERT_TRUE(harness.finish().ok());
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "a waiting send was not woken";
  // The quit followed the first note; at most the one posted behind it was
  // sent too, and never handled.
  EXPECT_LE(sent.get(), 2);
  EXPECT_EQ(harness.model().seen, (std::vector<std::string>{"size:40x10", "note:n0"}));
}

TEST(ProgramTest, EndOfLoopWakesCommandsBlockedOnTheStopToken) {
  base::BoundedQueue<int> never(1);
  std::atomic<bool> woke{false};
  Harness harness;
  harness.model().init = [&] {
    return Cmd([&](std::stop_token stop) -> Msg {
      const std::optional<int> item = never.receive(stop);
      woke = !item.has_value() && stop.stop_requested();
      return NoteMsg{"too late"};
    });
  };
  harness.start();
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  // Run waited for the woken command within its grace period.
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(harness.model().seen, (std::vector<std::string>{"size:40x10", "key:q"}));
}

TEST(ProgramTest, CommandThatCannotBeWokenIsLeftBehind) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  std::future<void> commandDone = finished.get_future();
  ProgramOptions options;
  options.stragglerGrace = 10ms;
  Harness harness(std::move(options));
  harness.model().init = [&] {
    return Cmd([released, &finished]() -> Msg {
      released.wait();
      finished.set_value();
      return NoteMsg{"straggler"};
    });
  };
  harness.start();
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  release.set_value();
  commandDone.wait();
}

TEST(ProgramTest, InterruptSignalEndsTheLoopWithAnError) {
  Harness harness;
  harness.start();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  const base::Status status = harness.finish();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "program was killed: program was interrupted");
  EXPECT_EQ(harness.screen().leaves(), 1);
}

TEST(ProgramTest, TerminationSignalsEndTheLoopLikeQuit) {
  // Not necessarily the default: a shell without job control starts a
  // background command with SIGINT ignored.
  std::map<int, sighandler_t> before;
  for (const int signal : {SIGINT, SIGPIPE, SIGWINCH}) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    before[signal] = current.sa_handler;
  }
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Harness harness;
    harness.start();
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    const base::Status status = harness.finish();
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(harness.screen().leaves(), 1);
  }
  // The dispositions from before the loop are back.
  for (const int signal : {SIGINT, SIGPIPE, SIGWINCH}) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    EXPECT_EQ(current.sa_handler, before[signal]) << signal;
  }
}

TEST(ProgramTest, ResizeSendsASizeMessageOnlyWhenTheSizeChanged) {
  Harness harness;
  harness.start();
  harness.screen().setSize(TerminalSize{100, 30});
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  // Same size again: no message.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  harness.screen().type("x");
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  std::vector<std::string> seen = harness.model().seen;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "size:100x30"), 1);
  EXPECT_EQ(seen.front(), "size:40x10");
}

TEST(ProgramTest, UnknownSizeFallsBackToTheEnvironmentThenEightyByTwentyFour) {
  Harness harness;
  harness.screen().setSize(std::nullopt);
  ::setenv("COLUMNS", "132", 1);
  ::unsetenv("LINES");
  harness.start();
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  ::unsetenv("COLUMNS");
  EXPECT_EQ(harness.model().seen.front(), "size:132x24");
}

TEST(ProgramTest, DrawsTheViewAfterUpdates) {
  Harness harness;
  harness.start();
  harness.screen().type("x");
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  const std::string output = harness.screen().output();
  EXPECT_NE(output.find("key:x"), std::string::npos);
}

// A burst of updates far faster than the frame cap: at most one frame per
// interval goes out, frames still go out while the updates keep coming, and
// the burst's last update is drawn once its frame is due, with no further
// message to wake the loop.
TEST(ProgramTest, FramesAreCappedAndTheLastOfABurstIsDrawnWhenDue) {
  constexpr std::chrono::milliseconds kInterval = 200ms;
  Harness harness({}, kInterval);
  harness.screen().setSize(TerminalSize{40, 100});  // every note a row of its own
  const auto started = std::chrono::steady_clock::now();
  harness.start();
  // At least 300 ms of updates, and on until a frame after the first one
  // shows (a frame put off by every update would never come).
  const auto burstLimit = started + 5s;
  for (int i = 0; i < 60 || (framesIn(harness.screen().output()) < 2 &&
                             std::chrono::steady_clock::now() < burstLimit);
       ++i) {
    harness.program().post(NoteMsg{std::to_string(i)});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(framesIn(harness.screen().output()), 2u) << "no frame while the updates kept coming";
  harness.program().post(NoteMsg{"last"});
  EXPECT_TRUE(eventually([&] { return harness.screen().output().find("note:last") != std::string::npos; }))
      << "the last update was never drawn";
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The first frame at the start, then at most one per interval.
  const std::size_t frames = framesIn(harness.screen().output());
  EXPECT_LE(frames, static_cast<std::size_t>(elapsed / kInterval) + 1) << "in " << (elapsed / 1ms) << " ms";
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
}

TEST(ProgramTest, EndOfInputEndsTheLoopLikeQuit) {
  Harness harness;
  harness.start();
  harness.screen().closeInput();
  ASSERT_TRUE(harness.finish().ok());
}

TEST(ProgramTest, TerminalThatCannotBeEnteredIsAnErrorAndNothingIsWritten) {
  Harness harness;
  harness.screen().failEnter();
  harness.start();
  const base::Status status = harness.finish();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "set terminal modes: fake failure");
  EXPECT_EQ(harness.screen().output(), "");
  EXPECT_EQ(harness.screen().leaves(), 0);
}

TEST(ProgramTest, TerminalThatTakesNothingHoldsOneFrameAndThenShowsTheNewestModel) {
  Harness harness;
  std::promise<void> handled;
  harness.model().update = [&handled](const Msg& msg) -> Cmd {
    if (const auto* note = std::any_cast<NoteMsg>(&msg); note && note->name == "last") {
      handled.set_value();
    }
    return {};
  };
  harness.screen().setStuck(true);
  harness.start();
  for (int i = 0; i < 200; ++i) harness.program().post(NoteMsg{std::to_string(i)});
  harness.program().post(NoteMsg{"last"});
  handled.get_future().wait();
  // Two hundred updates, and still only the first frame waits (the loop may
  // draw it only after it has handled the last message).
  EXPECT_TRUE(eventually([&] { return framesIn(harness.screen().queued()) >= 1; }));
  EXPECT_EQ(harness.screen().output(), "");
  EXPECT_EQ(framesIn(harness.screen().queued()), 1u);
  harness.screen().setStuck(false);
  EXPECT_TRUE(eventually([&] { return harness.screen().output().find("note:last") != std::string::npos; }));
  EXPECT_LE(framesIn(harness.screen().output()), 3u);
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
}

// A terminal paused for 6 s while the model changes every 50 ms, one message
// at a time, each after its frame was due: still only the frame it has not
// taken waits (not one per interval, replayed stale once it reads again), and
// the newest model follows it.
TEST(ProgramTest, TerminalPausedWhileFramesFallDueStillHoldsOneFrame) {
  constexpr std::chrono::milliseconds kInterval = 50ms;
  constexpr int kMessages = 120;
  ManualClock clock;
  ProgramOptions options;
  options.now = [&clock] { return clock.now(); };
  Harness harness(std::move(options), kInterval);
  std::atomic<int> handled{0};
  harness.model().update = [&handled](const Msg& msg) -> Cmd {
    if (std::any_cast<NoteMsg>(&msg) != nullptr) ++handled;
    return {};
  };
  harness.screen().setStuck(true);
  harness.start();
  for (int i = 1; i <= kMessages; ++i) {
    clock.advance(kInterval);
    harness.program().post(NoteMsg{std::to_string(i)});
    ASSERT_TRUE(eventually([&] { return handled == i; }));
  }
  EXPECT_EQ(harness.screen().output(), "");
  EXPECT_EQ(framesIn(harness.screen().queued()), 1u);
  harness.screen().setStuck(false);
  EXPECT_TRUE(eventually([&] {
    return harness.screen().output().find("note:" + std::to_string(kMessages)) != std::string::npos;
  }));
  EXPECT_EQ(framesIn(harness.screen().output()), 2u) << "the held frame, then the newest model";
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
}

TEST(ProgramTest, KeysAndSignalsActWhileTheTerminalTakesNothing) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "q");
    Harness harness;
    harness.screen().setStuck(true);
    harness.start();
    if (signal) {
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    } else {
      harness.screen().type("q");
    }
    ASSERT_TRUE(harness.finish().ok());
    EXPECT_EQ(harness.screen().leaves(), 1);
  }
}

TEST(ProgramTest, FinalModelIsDrawnEvenWithinTheFrameCap) {
  Harness harness({}, 1h);
  harness.start();
  ASSERT_TRUE(eventually([&] { return harness.screen().output().find("size:40x10") != std::string::npos; }));
  harness.screen().type("x");
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  EXPECT_NE(harness.screen().output().find("key:q"), std::string::npos) << harness.screen().output();
}

TEST(ProgramTest, InTheBackgroundTheTerminalIsUntouchedUntilTheForeground) {
  Harness harness;
  harness.screen().setForeground(false);
  harness.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(harness.screen().enters(), 0);
  EXPECT_EQ(harness.screen().output(), "");
  harness.screen().setForeground(true);
  EXPECT_TRUE(eventually([&] { return harness.screen().output().find("size:40x10") != std::string::npos; }));
  EXPECT_EQ(harness.screen().enters(), 1);
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  EXPECT_EQ(harness.screen().leaves(), 1);
}

TEST(ProgramTest, TerminationSignalEndsALoopWaitingInTheBackground) {
  Harness harness;
  harness.screen().setForeground(false);
  harness.start();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(harness.finish().ok());
  EXPECT_EQ(harness.screen().enters(), 0);
  EXPECT_EQ(harness.screen().leaves(), 0);
  EXPECT_EQ(harness.screen().output(), "");
}

// While the loop is busy, a flood of keys keeps only the newest few for it,
// and the keys it acts on over the others.
TEST(ProgramTest, FloodOfKeysIsBoundedAndKeepsTheKeysTheModelActsOn) {
  ProgramOptions options;
  options.keepKey = [](std::string_view key) { return key == "q"; };
  Harness harness(std::move(options));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  harness.model().update = [released](const Msg& msg) -> Cmd {
    if (std::any_cast<WindowSizeMsg>(&msg) != nullptr) released.wait();
    return {};
  };
  harness.start();
  const std::string flood = std::string(200000, 'a') + "q" + std::string(200000, 'a');
  // The pipe holds 64 KB: once this returns, the rest was read meanwhile.
  std::thread typist([&] { harness.screen().type(flood); });
  typist.join();
  release.set_value();
  ASSERT_TRUE(harness.finish().ok());
  const std::vector<std::string>& seen = harness.model().seen;
  EXPECT_NE(std::find(seen.begin(), seen.end(), "key:q"), seen.end());
  EXPECT_LT(std::count(seen.begin(), seen.end(), "key:a"), 100000);
}

TEST(ProgramTest, RunsOnlyOnce) {
  Harness harness;
  harness.start();
  harness.screen().type("q");
  ASSERT_TRUE(harness.finish().ok());
  base::Result<std::unique_ptr<Model>> again = harness.program().Run();
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace nozzlefetch::tui::term
