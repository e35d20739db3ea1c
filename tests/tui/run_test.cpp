// Run with a stand-in terminal: how the dashboard's loop ends and what it
// hands back, with a scripted pass on the engine task.
#include "tui/run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tui/run_internal.h"
#include "tui/update.h"
#include "tui/term/command_internal.h"

namespace nozzlefetch::tui {
namespace {

using namespace std::chrono_literals;

// A terminal of 100 × 30 whose keys come from a pipe the test writes to.
class PipeTerminal final : public term::Terminal {
 public:
  struct Shared {
    std::mutex mutex;
    std::string written;
    int enters = 0;
    int leaves = 0;
  };

  PipeTerminal(int inputFd, std::shared_ptr<Shared> shared, std::optional<base::Error> enterError)
      : inputFd_(inputFd), shared_(std::move(shared)), enterError_(std::move(enterError)) {}

  base::Status enter() override {
    if (enterError_) return *enterError_;
    std::lock_guard lock(shared_->mutex);
    ++shared_->enters;
    return {};
  }
  void leave() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->leaves;
  }
  base::Status write(std::string_view bytes) override {
    std::lock_guard lock(shared_->mutex);
    shared_->written.append(bytes);
    return {};
  }
  base::Status flush() override { return {}; }
  bool pending() const override { return false; }
  bool foreground() const override { return true; }
  std::optional<term::TerminalSize> size() override { return term::TerminalSize{100, 30}; }
  int inputFd() const override { return inputFd_; }

 private:
  int inputFd_;
  std::shared_ptr<Shared> shared_;
  std::optional<base::Error> enterError_;
};

// What the scripted pass saw; kept alive by the engine task beyond Run.
struct PassRecord {
  std::stop_token ctx;
  std::promise<void> finished;
};

// A pass that sends `events` kinds, then either returns `result` at once or,
// when `untilCancelled`, waits for its context first.
StartFunc scriptedPass(std::shared_ptr<PassRecord> record, std::vector<std::string> kinds,
                       Result result, bool untilCancelled) {
  return [=](std::stop_token ctx, downloader::EventQueue& events) {
    record->ctx = ctx;
    for (const std::string& kind : kinds) {
      downloader::Event event;
      event.Kind = kind;
      event.Path = "/jobs";
      events.trySend(event);
    }
    if (untilCancelled) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, ctx, [] { return false; });
    }
    record->finished.set_value();
    return result;
  };
}

struct Fixture {
  int keys[2] = {-1, -1};
  std::shared_ptr<PipeTerminal::Shared> screen = std::make_shared<PipeTerminal::Shared>();

  Fixture() { EXPECT_EQ(::pipe(keys), 0); }
  ~Fixture() {
    ::close(keys[0]);
    ::close(keys[1]);
  }
  void press(std::string_view bytes) const {
    EXPECT_EQ(::write(keys[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  Result run(StartFunc start, std::optional<base::Error> enterError = std::nullopt,
             std::stop_token ctx = {}) {
    term::ProgramOptions options = dashboardOptions();
    options.terminal = std::make_unique<PipeTerminal>(keys[0], screen, std::move(enterError));
    options.catchSignals = false;
    return runWith(ctx, Config{"v1.0.0", "127.0.0.1:990", "user", "FTPS (Implicit TLS)"},
                   std::move(start), std::move(options));
  }
};

downloader::Summary summaryOf(int32_t found, int32_t failed) {
  downloader::Summary summary;
  summary.FilesFound = found;
  summary.Downloaded = found - failed;
  summary.Failed = failed;
  summary.OutDir = "/srv/out";
  return summary;
}

void expectEmpty(const downloader::Summary& summary) {
  EXPECT_EQ(summary.FilesFound, 0);
  EXPECT_EQ(summary.Downloaded, 0);
  EXPECT_EQ(summary.Failed, 0);
  EXPECT_EQ(summary.OutDir, "");
}

void waitFinished(PassRecord& record) {
  ASSERT_EQ(record.finished.get_future().wait_for(10s), std::future_status::ready)
      << "the pass never returned";
}

TEST(RunTest, PassThatReturnsEndsTheDashboard) {
  struct Case {
    std::string name;
    std::optional<base::Error> err;
  };
  const std::vector<Case> cases = {
      {"clean pass", std::nullopt},
      {"pass failed", base::Error("list FTP root: 550 denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto record = std::make_shared<PassRecord>();
    const Result got = f.run(scriptedPass(record, {"list_start", "scan_done", "done"},
                                          Result{summaryOf(3, 1), c.err}, false));
    waitFinished(*record);
    EXPECT_EQ(got.Summary.FilesFound, 3);
    EXPECT_EQ(got.Summary.Failed, 1);
    EXPECT_EQ(got.Summary.OutDir, "/srv/out");
    ASSERT_EQ(got.Err.has_value(), c.err.has_value());
    if (c.err) {
      EXPECT_EQ(got.Err->message(), c.err->message());
    }
    // Cancelled on the way out, whatever ended the loop.
    EXPECT_TRUE(record->ctx.stop_requested());
    std::lock_guard lock(f.screen->mutex);
    EXPECT_EQ(f.screen->enters, 1);
    EXPECT_EQ(f.screen->leaves, 1);
    EXPECT_NE(f.screen->written.find("nozzlefetch v1.0.0"), std::string::npos);
  }
}

TEST(RunTest, QuitKeyCancelsThePass) {
  for (const std::string key : {"q", "Q", "\x03"}) {
    SCOPED_TRACE(key == "\x03" ? "ctrl+c" : key);
    Fixture f;
    auto record = std::make_shared<PassRecord>();
    f.press(key);
    const Result got =
        f.run(scriptedPass(record, {"list_start"}, Result{summaryOf(1, 0), base::cancelledError()},
                           true));
    waitFinished(*record);
    expectEmpty(got.Summary);
    ASSERT_TRUE(got.Err.has_value());
    EXPECT_EQ(got.Err->message(), "context canceled");
    EXPECT_TRUE(base::isCancelled(*got.Err));
  }
}

// A paste or a stuck key with q inside, and thousands of keys after it in
// the same read: the loop keeps only the newest few keys, but the dashboard's
// quit keys among them, so q still ends the run.
TEST(RunTest, QuitKeyInsideAFloodOfKeysStillQuits) {
  Fixture f;
  auto record = std::make_shared<PassRecord>();
  f.press(std::string(1000, 'a') + "q" + std::string(3000, 'a'));
  // Should q be lost, the caller ends the run after a while: then the pass
  // returns its own result, which a quit never hands back.
  std::stop_source caller;
  std::jthread watchdog([&caller](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    if (!never.wait_for(lock, done, 10s, [] { return false; }) && !done.stop_requested()) {
      caller.request_stop();
    }
  });
  const Result got = f.run(
      scriptedPass(record, {}, Result{summaryOf(1, 0), base::cancelledError()}, true),
      std::nullopt, caller.get_token());
  watchdog.request_stop();
  waitFinished(*record);
  EXPECT_FALSE(caller.stop_requested()) << "q was dropped from the flood";
  expectEmpty(got.Summary);
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_EQ(got.Err->message(), "context canceled");
}

// The cancellation can make the pass return at once, and its result reach
// the loop before the quit has ended it: the outcome is still the quit's.
TEST(RunTest, ResultAfterTheQuitKeyKeepsTheQuitsOutcome) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed pass" : "clean pass");
    bool cancelled = false;
    std::unique_ptr<term::Model> dashboard =
        makeDashboard(newModel(Config{}, nullptr, nullptr, [&cancelled] { cancelled = true; }));
    dashboard->Update(term::KeyMsg{"q"});
    EXPECT_TRUE(cancelled);
    std::optional<base::Error> err;
    if (failed) err = base::Error::wrap("list FTP root", base::cancelledError());
    dashboard->Update(resultMsg{Result{summaryOf(3, 1), err}});
    const Result got = outcomeOf(std::move(dashboard));
    expectEmpty(got.Summary);
    ASSERT_TRUE(got.Err.has_value());
    EXPECT_EQ(got.Err->message(), "context canceled");
  }
}

TEST(RunTest, OtherKeysLeaveThePassRunning) {
  Fixture f;
  auto record = std::make_shared<PassRecord>();
  // Esc, Enter, p, then the quit key: only the last one ends it.
  f.press("\x1b");
  std::thread later([&f] {
    std::this_thread::sleep_for(150ms);
    f.press("\rp");
    std::this_thread::sleep_for(150ms);
    f.press("q");
  });
  const auto started = std::chrono::steady_clock::now();
  const Result got = f.run(
      scriptedPass(record, {}, Result{summaryOf(1, 0), base::cancelledError()}, true));
  later.join();
  waitFinished(*record);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_EQ(got.Err->message(), "context canceled");
}

TEST(RunTest, TerminalThatCannotBePreparedEndsWithItsError) {
  Fixture f;
  auto record = std::make_shared<PassRecord>();
  const Result got = f.run(scriptedPass(record, {}, Result{summaryOf(1, 0), std::nullopt}, true),
                           base::Error("no terminal available (use --notui)"));
  waitFinished(*record);
  expectEmpty(got.Summary);
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_EQ(got.Err->message(), "no terminal available (use --notui)");
  EXPECT_TRUE(record->ctx.stop_requested());
}

TEST(RunTest, CancelledCallerContextReachesThePass) {
  Fixture f;
  std::stop_source caller;
  caller.request_stop();
  auto record = std::make_shared<PassRecord>();
  const Result got = f.run(
      scriptedPass(record, {}, Result{summaryOf(2, 0), base::cancelledError()}, true),
      std::nullopt, caller.get_token());
  waitFinished(*record);
  // The pass returned its result before any key: that result is handed back.
  EXPECT_EQ(got.Summary.FilesFound, 2);
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_TRUE(base::isCancelled(*got.Err));
}

// More events than the queue holds, then the result: the pass never waits
// for the dashboard, and events still queued at the end are dropped.
TEST(RunTest, FloodOfEventsNeverBlocksThePass) {
  Fixture f;
  auto record = std::make_shared<PassRecord>();
  const std::vector<std::string> kinds(5000, "file_progress");
  const Result got = f.run(scriptedPass(record, kinds, Result{summaryOf(5, 0), std::nullopt}, false));
  waitFinished(*record);
  EXPECT_EQ(got.Summary.FilesFound, 5);
  EXPECT_FALSE(got.Err.has_value());
}

// Files done one after another, each with its own path and running count.
std::vector<downloader::Event> filesDone(int count) {
  std::vector<downloader::Event> events;
  for (int i = 0; i < count; ++i) {
    downloader::Event event;
    event.Kind = "file_done";
    event.Path = "/f" + std::to_string(i);
    event.Downloaded = i + 1;
    events.push_back(event);
  }
  return events;
}

std::vector<std::string> logTexts(const model& m) {
  std::vector<std::string> texts;
  for (const activityLine& line : m.logs) texts.push_back(line.text);
  return texts;
}

// A burst queued before the wait wakes is taken in one wake-up, up to the
// bound, and applied in order exactly as one message per event would be; no
// wait per event follows (the stream already waits).
TEST(RunTest, BurstOfEventsIsTakenInOneWakeUpAndAppliedInOrder) {
  testing::FakeClock clock;
  auto events = std::make_shared<downloader::EventQueue>(256);
  const std::vector<downloader::Event> burst = filesDone(static_cast<int>(kMaxEventsPerWake) + 6);
  for (const downloader::Event& event : burst) ASSERT_TRUE(events->trySend(event));

  model start = testing::testModel(clock);
  start.events = events;
  dashboard batched(start);
  model single = start;
  std::size_t applied = 0;
  for (const std::size_t expected : {kMaxEventsPerWake, std::size_t{6}}) {
    const term::Msg taken = takeEvents(*events, {});
    const auto* batch = std::any_cast<eventBatchMsg>(&taken);
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->events.size(), expected);
    EXPECT_FALSE(batched.Update(taken));
    for (std::size_t i = 0; i < expected; ++i, ++applied) {
      EXPECT_EQ(batch->events[i].Path, burst[applied].Path);
      Step step = Update(std::move(single), eventMsg{burst[applied]});
      single = std::move(step.next);
    }
  }
  EXPECT_EQ(batched.state().downloaded, static_cast<int32_t>(burst.size()));
  EXPECT_EQ(logTexts(batched.state()), logTexts(single));

  events->close();
  const term::Msg closed = takeEvents(*events, {});
  EXPECT_NE(std::any_cast<eventsClosedMsg>(&closed), nullptr);
}

// After the quit, by key or by the result, neither events nor a result still
// on their way are applied; other keys and ticks still are.
TEST(RunTest, NothingOfThePassIsAppliedAfterTheQuit) {
  for (const std::string quit : {"q", "result"}) {
    SCOPED_TRACE(quit);
    testing::FakeClock clock;
    dashboard board(testing::testModel(clock));
    term::Cmd cmd;
    if (quit == "q") {
      cmd = board.Update(term::KeyMsg{"q"});
    } else {
      board.Update(eventsClosedMsg{});
      cmd = board.Update(resultMsg{Result{summaryOf(4, 0), std::nullopt}});
    }
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd.node()->kind, term::Cmd::Node::Kind::kQuit);
    const std::vector<std::string> logs = logTexts(board.state());
    const std::string status = board.state().status;

    EXPECT_FALSE(board.Update(eventBatchMsg{filesDone(3)}));
    EXPECT_FALSE(board.Update(resultMsg{Result{summaryOf(9, 9), base::Error("late")}}));
    EXPECT_EQ(logTexts(board.state()), logs);
    EXPECT_EQ(board.state().downloaded, 0);
    EXPECT_EQ(board.state().status, status);
    EXPECT_EQ(board.state().result.Summary.FilesFound, quit == "q" ? 0 : 4);

    const term::Cmd tick = board.Update(tickMsg{clock.now});
    EXPECT_TRUE(tick) << "ticks go on until the loop has ended";
  }
}

// The engine sends its result before it closes the event queue: events the
// loop has not applied yet still go into the final frame, and the loop ends
// when the queue has closed.
TEST(RunTest, ResultEndsTheLoopOnceTheLastEventsAreApplied) {
  testing::FakeClock clock;
  dashboard board(testing::testModel(clock));
  EXPECT_FALSE(board.Update(resultMsg{Result{summaryOf(3, 0), std::nullopt}}));
  EXPECT_EQ(board.state().status, "Complete");
  EXPECT_FALSE(board.Update(eventBatchMsg{filesDone(3)}));
  EXPECT_EQ(board.state().downloaded, 3);
  const term::Cmd cmd = board.Update(eventsClosedMsg{});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd.node()->kind, term::Cmd::Node::Kind::kQuit);
  EXPECT_TRUE(board.state().resultReceived);
}

class OtherModel final : public term::Model {
 public:
  term::Cmd Init() override { return {}; }
  term::Cmd Update(const term::Msg&) override { return {}; }
  std::string View() const override { return {}; }
};

TEST(RunTest, OutcomeOfAForeignFinalModel) {
  for (const bool none : {false, true}) {
    SCOPED_TRACE(none ? "no model" : "another model");
    std::unique_ptr<term::Model> final;
    if (!none) final = std::make_unique<OtherModel>();
    const Result got = outcomeOf(std::move(final));
    expectEmpty(got.Summary);
    ASSERT_TRUE(got.Err.has_value());
    EXPECT_NE(got.Err->message().find("unexpected type"), std::string::npos);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
