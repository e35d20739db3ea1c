/*
 * Checks how one message turns a model into its next state and into the command the loop should
 * run. A fixture feeds messages through Update one at a time, moving its model in and taking the
 * returned one back, so a series of sends reads as one conversation. Its cancel operation only
 * counts calls, and its clock stands still unless a test moves it. The tables build a new fixture
 * for each case, so no state carries over from one case to the next.
 */
#include "tui/update.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "test_support.h"

namespace nozzlefetch::tui {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::testModel;

// The fields a message could touch, for "nothing changed" checks.
struct Snapshot {
  std::string status;
  int width;
  int height;
  bool resultReceived;
  int32_t filesFound;
  std::size_t logLines;
  std::chrono::nanoseconds elapsed;

  // Compares every field, so a field added to the struct joins the check once snapshot fills it
  // too.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const model& m) {
  return {m.status, m.width, m.height, m.resultReceived, m.filesFound, m.logs.size(), m.elapsed()};
}

// A model whose cancel operation counts its calls.
struct Fixture {
  FakeClock clock;
  int cancels = 0;
  // Declared after the clock because the model is built on a reference to it, and so it is also
  // destroyed first.
  model m = testModel(clock);
  Fixture() {
    // Captures this fixture's address, so a copied or moved fixture would go on counting in the
    // old object.
    m.cancel = [this] { ++cancels; };
  }
  Command send(const term::Msg& msg) {
    // The model is moved out for the call, so it must be taken back before anything reads it. The
    // cancel operation travels with it, which is why later sends still count.
    Step step = Update(std::move(m), msg);
    m = std::move(step.next);
    return step.cmd;
  }
};

downloader::Summary summaryOf(int32_t found, int32_t failed) {
  downloader::Summary summary;
  summary.FilesFound = found;
  // Files that did not fail count as downloaded: summaryOf(4, 1) gives 3 downloaded and 1 failed.
  summary.Downloaded = found - failed;
  summary.Failed = failed;
  summary.OutDir = "/tmp/out";
  summary.TotalBytes = 4096;
  summary.DoneBytes = 4096;
  return summary;
}

resultMsg result(downloader::Summary summary, std::optional<base::Error> err = std::nullopt) {
  return resultMsg{Result{std::move(summary), std::move(err)}};
}

eventMsg event(std::string_view kind) {
  eventMsg msg;
  msg.Kind = std::string(kind);
  msg.Path = "/models";
  msg.FilesFound = 3;
  return msg;
}

TEST(UpdateTest, ResultEndsTheLoopAtOnce) {
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"clean pass", std::nullopt, "Complete"},
      {"pass failed", base::Error("list FTP root: 550 denied"), "Failed"},
      {"cancelled pass", base::cancelledError(), "Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.send(result(summaryOf(4, 1), c.err)), Command::Quit);
    EXPECT_TRUE(f.m.resultReceived);
    EXPECT_EQ(f.m.status, c.status);
    EXPECT_EQ(f.m.result.Summary.FilesFound, 4);
    EXPECT_EQ(f.m.result.Err.has_value(), c.err.has_value());
    if (c.err) {
      EXPECT_EQ(f.m.result.Err->message(), c.err->message());
    }
    EXPECT_EQ(f.m.summary.Failed, 1);
    EXPECT_EQ(f.m.summary.OutDir, "/tmp/out");
    // The pass has already ended, so a result must quit without cancelling, even when its error is
    // the cancelled one.
    EXPECT_EQ(f.cancels, 0);
  }
}

TEST(UpdateTest, WindowSizeIsTakenAsItIs) {
  struct Case {
    int width;
    int height;
  };
  // 20x5 and 400x150 lie outside the range of widths the view draws, yet the model has to store
  // them unclamped.
  for (const Case c : {Case{100, 30}, Case{20, 5}, Case{400, 150}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Fixture f;
    EXPECT_EQ(f.send(term::WindowSizeMsg{c.width, c.height}), Command::None);
    EXPECT_EQ(f.m.width, c.width);
    EXPECT_EQ(f.m.height, c.height);
  }
}

TEST(UpdateTest, EventIsAppliedAndTheNextOneAwaited) {
  Fixture f;
  EXPECT_EQ(f.send(event(downloader::kind::kListStart)), Command::WaitEvent);
  EXPECT_EQ(f.m.status, "Scanning");
  EXPECT_EQ(f.m.filesFound, 3);
  EXPECT_EQ(f.m.logs.back().text, "Listing /models");
}

TEST(UpdateTest, TicksMoveTheClockWithoutEvents) {
  Fixture f;
  const base::TimePoint start = f.m.start;
  for (int i = 1; i <= 3; ++i) {
    // The fake clock never moves here, so elapsed time has to come from the time in the message:
    // tick 2 carries start plus 2 s and gives 2 s.
    EXPECT_EQ(f.send(tickMsg{start.plus(seconds(i))}), Command::Tick);
    EXPECT_EQ(f.m.elapsed(), seconds(i));
  }
  EXPECT_EQ(f.m.status, "Connected");
}

TEST(UpdateTest, KeysOnlyQuitOnQAndCtrlC) {
  struct Case {
    std::string key;
    bool quits;
  };
  // Keys are matched whole: "qq" and "ctrl+d" must not pass for "q" or "ctrl+c". The last key is a
  // single letter of two UTF-8 bytes.
  const std::vector<Case> cases = {
      {"q", true},     {"Q", true},      {"ctrl+c", true}, {"esc", false},   {"enter", false},
      {"P", false},    {"R", false},     {"L", false},     {"O", false},     {"p", false},
      {"ctrl+d", false}, {"qq", false},  {" ", false},     {"", false},      {"\xc3\xa4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\"");
    Fixture f;
    const Snapshot before = snapshot(f.m);
    const Command cmd = f.send(term::KeyMsg{c.key});
    if (c.quits) {
      EXPECT_EQ(cmd, Command::Quit);
      EXPECT_EQ(f.m.status, "Cancelling");
      EXPECT_EQ(f.cancels, 1);
    } else {
      EXPECT_EQ(cmd, Command::None);
      EXPECT_EQ(snapshot(f.m), before);
      EXPECT_EQ(f.cancels, 0);
    }
  }
}

TEST(UpdateTest, MessagesThatChangeNothing) {
  struct Case {
    std::string name;
    term::Msg msg;
  };
  const std::vector<Case> cases = {
      {"events closed", eventsClosedMsg{}},
      {"unknown message", std::string("stray")},
      {"empty message", term::Msg{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Snapshot before = snapshot(f.m);
    EXPECT_EQ(f.send(c.msg), Command::None);
    EXPECT_EQ(snapshot(f.m), before);
  }
}

// Whole conversations: the commands that follow each message, in order.
TEST(UpdateTest, Sequences) {
  struct Case {
    std::string name;
    std::vector<term::Msg> msgs;
    std::vector<Command> cmds;
    std::string status;
    bool resultReceived;
    int cancels;
  };
  const base::TimePoint t0 = testing::baseTime();
  const std::vector<Case> cases = {
      {"events closed before the result: ticks go on until it arrives",
       {event(downloader::kind::kScanDone), eventsClosedMsg{}, tickMsg{t0.plus(seconds(1))},
        tickMsg{t0.plus(seconds(2))}, result(summaryOf(3, 0))},
       {Command::WaitEvent, Command::None, Command::Tick, Command::Tick, Command::Quit},
       "Complete", true, 0},
      {"quit key after the result cancels again and keeps the result",
       {result(summaryOf(3, 1)), term::KeyMsg{"q"}},
       {Command::Quit, Command::Quit},
       "Cancelling", true, 1},
      {"quit key before the result",
       {event(downloader::kind::kListStart), term::KeyMsg{"ctrl+c"}},
       {Command::WaitEvent, Command::Quit},
       "Cancelling", false, 1},
      {"a second quit key cancels once more (no further effect on the context)",
       {term::KeyMsg{"Q"}, term::KeyMsg{"q"}},
       {Command::Quit, Command::Quit},
       "Cancelling", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<Command> cmds;
    // One fixture takes all the messages, so each one meets the state the earlier ones left. After
    // a result, "q" turns the status from Complete to Cancelling, but resultReceived stays true.
    for (const term::Msg& msg : c.msgs) cmds.push_back(f.send(msg));
    EXPECT_EQ(cmds, c.cmds);
    EXPECT_EQ(f.m.status, c.status);
    EXPECT_EQ(f.m.resultReceived, c.resultReceived);
    EXPECT_EQ(f.cancels, c.cancels);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
