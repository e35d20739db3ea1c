/*
 * Drives the dashboard's model without a terminal or an engine: each test builds a model over a
 * controlled clock, feeds it events or log lines and compares its public fields. Two sources of
 * time are kept apart. Log lines are stamped from the injected clock, while now and the rate
 * samples follow the times that events carry. The tables build a fresh model for each case, except
 * the counter table, where one model takes every event in turn and the order of the rows matters.
 */
#include "tui/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "test_support.h"
#include "tui/draw/palette.h"

namespace nozzlefetch::tui {
namespace {

using downloader::Event;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;
using testing::testModel;

struct LogExpectation {
  std::string mark;
  std::string text;
  Style style;
};

// Leaves line.at unchecked, because the stamp comes from the model's clock and not from what was
// logged. Tests that care about the stamp compare it themselves.
void expectLog(const activityLine& line, const LogExpectation& want) {
  EXPECT_EQ(line.mark, want.mark);
  EXPECT_EQ(line.text, want.text);
  EXPECT_TRUE(line.style == want.style);
}

TEST(NewModelTest, StartLinesAndDefaults) {
  struct Case {
    std::string name;
    Config cfg;
    std::vector<std::string> lines;
  };
  // Config is filled by position, with the address second and the user third. An empty user drops
  // the login line, but an empty address still gives its line, ending in a bare space.
  const std::vector<Case> cases = {
      {"no user", {"", "10.0.0.5:990", "", ""},
       {"Connected to 10.0.0.5:990", "TLS session established"}},
      {"with user", {"", "10.0.0.5:990", "user1", ""},
       {"Connected to 10.0.0.5:990", "TLS session established", "Logged in as user1"}},
      {"empty address", {"", "", "", ""}, {"Connected to ", "TLS session established"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const model m = testModel(clock, c.cfg);
    // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(m.logs.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      expectLog(m.logs[i], {"v", c.lines[i], okStyle});
      EXPECT_TRUE(m.logs[i].at == clock.now);
    }
    EXPECT_EQ(m.status, "Connected");
    EXPECT_EQ(m.width, 120);
    EXPECT_EQ(m.height, 36);
    EXPECT_TRUE(m.now == m.start);
    EXPECT_TRUE(m.start == clock.now);
    // Unset means that there is no rate sample yet. The "no sample before a start" case in
    // RateSamples depends on this to keep the speed at 0 after the first progress event.
    EXPECT_FALSE(m.lastSpeedTime.isSet());
    EXPECT_FALSE(m.resultReceived);
    EXPECT_FALSE(m.result.Err.has_value());
  }
}

TEST(NewModelTest, ReadsTheClockOnceForNowAndStart) {
  int reads = 0;
  base::TimePoint t = testing::baseTime();
  const model m = newModel({}, nullptr, nullptr, [] {}, [&] {
    ++reads;
    // Each reading returns a later time, so a model that read the clock once for now and again for
    // start would hold two values 1 ms apart and fail the last check.
    t = t.plus(milliseconds(1));
    return t;
  });
  // One reading for now/start, one per start line.
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(m.now == m.start);
}

TEST(AddLogTest, KeepsTheNewest200Lines) {
  FakeClock clock;
  model m = testModel(clock, {});
  m.logs.clear();
  for (int i = 1; i <= 201; ++i) m.addLog("v", base::format("line %d", i), okStyle);
  ASSERT_EQ(m.logs.size(), kMaxLogLines);
  EXPECT_EQ(m.logs.front().text, "line 2");
  EXPECT_EQ(m.logs.back().text, "line 201");
}

TEST(AddLogTest, StampsWithTheClockNotTheEventTime) {
  FakeClock clock;
  model m = testModel(clock);
  clock.advance(seconds(7));
  // The event is dated 100 s past the base time, so a stamp taken from it would not match the
  // clock, which has moved by only 7 s.
  m.applyEvent({.Kind = "done", .Time = testing::baseTime().plus(seconds(100))});
  EXPECT_TRUE(m.logs.back().at == clock.now);
}

TEST(ApplyEventTest, CountersNeverMoveBackExceptFilesFound) {
  FakeClock clock;
  model m = testModel(clock);
  // Sets the counts that the rows below start from. With all of them above zero, a later event
  // that carries zeros or smaller numbers would show up as a step back.
  m.applyEvent({.Kind = "file_done", .FilesFound = 5, .Directories = 2, .Downloaded = 5,
                .Skipped = 1, .Failed = 1, .TotalBytes = 1000, .DoneBytes = 600});

  struct Case {
    std::string name;
    Event event;
    int32_t filesFound, directories, downloaded, skipped, failed;
    uint64_t totalBytes, doneBytes;
  };
  // The rows build on each other, so moving one changes what the later ones expect. FilesFound
  // takes any count that isn't zero, even a smaller one: 5 stays 5 on the progress event, then
  // drops to 3. The other counters keep the larger value, so the older snapshot's 900 total bytes
  // lose to 1000 and its 500 done bytes lose to 700.
  const std::vector<Case> cases = {
      {"progress with zero counts",
       {.Kind = "file_progress", .DoneBytes = 700, .CurrentBytes = 100},
       5, 2, 5, 1, 1, 1000, 700},
      {"older snapshot", {.Kind = "file_done", .FilesFound = 3, .Directories = 1, .Downloaded = 3,
                          .TotalBytes = 900, .DoneBytes = 500},
       3, 2, 5, 1, 1, 900, 700},
      {"newer snapshot", {.Kind = "file_failed", .FilesFound = 6, .Directories = 4, .Downloaded = 6,
                          .Skipped = 2, .Failed = 3, .TotalBytes = 2000, .DoneBytes = 900},
       6, 4, 6, 2, 3, 2000, 900},
      {"unknown kind still merges", {.Kind = "mystery", .Failed = 9}, 6, 4, 6, 2, 9, 2000, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.applyEvent(c.event);
    EXPECT_EQ(m.filesFound, c.filesFound);
    EXPECT_EQ(m.directories, c.directories);
    EXPECT_EQ(m.downloaded, c.downloaded);
    EXPECT_EQ(m.skipped, c.skipped);
    EXPECT_EQ(m.failed, c.failed);
    EXPECT_EQ(m.totalBytes, c.totalBytes);
    EXPECT_EQ(m.doneBytes, c.doneBytes);
  }
}

TEST(ApplyEventTest, KindsSetStatusAndLog) {
  struct Case {
    std::string name;
    Event event;
    std::string status;             // after the event
    std::vector<LogExpectation> log;  // lines added, none when empty
  };
  // "Connected" is the status of a new model, so a row that expects it says the event left the
  // status alone. File lines lose one leading slash from the path, so "//x" becomes "/x", while a
  // listing keeps its path whole and shows "/" when there is none. The done event logs fixed text
  // and ignores its Message.
  const std::vector<Case> cases = {
      {"status message", {.Kind = "status", .Message = "Reconnecting"}, "Reconnecting", {}},
      {"status empty message", {.Kind = "status"}, "Connected", {}},
      {"list root without path", {.Kind = "list_start"}, "Scanning",
       {{">", "Listing /", accentStyle}}},
      {"list keeps the path", {.Kind = "list_start", .Path = "/data"}, "Scanning",
       {{">", "Listing /data", accentStyle}}},
      {"scan done", {.Kind = "scan_done", .FilesFound = 12, .Directories = 3}, "Downloading",
       {{"v", "Found 12 files in 3 directories", okStyle}}},
      {"file start", {.Kind = "file_start", .Path = "/a"}, "Connected", {}},
      {"file progress", {.Kind = "file_progress", .Path = "/a"}, "Connected", {}},
      {"downloaded", {.Kind = "file_done", .Path = "/cache/model.bin"}, "Connected",
       {{"v", "Downloaded cache/model.bin", okStyle}}},
      {"one slash removed", {.Kind = "file_done", .Path = "//x"}, "Connected",
       {{"v", "Downloaded /x", okStyle}}},
      {"relative path kept", {.Kind = "file_done", .Path = "a"}, "Connected",
       {{"v", "Downloaded a", okStyle}}},
      {"empty path", {.Kind = "file_done"}, "Connected", {{"v", "Downloaded ", okStyle}}},
      {"skipped", {.Kind = "file_skipped", .Path = "/a"}, "Connected",
       {{"*", "Skipped a (same size)", warnStyle}}},
      {"failed", {.Kind = "file_failed", .Message = "write local file: disk full", .Path = "/x"},
       "Connected", {{"!", "Failed x (write local file: disk full)", errStyle}}},
      {"done", {.Kind = "done", .Message = "Done"}, "Complete", {{"v", "Dump complete", okStyle}}},
      {"kind is case-sensitive", {.Kind = "DONE"}, "Connected", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    model m = testModel(clock);
    // The new model already holds its start lines, so the expected lines are counted and indexed
    // from here.
    const std::size_t before = m.logs.size();
    m.applyEvent(c.event);
    EXPECT_EQ(m.status, c.status);
    ASSERT_EQ(m.logs.size(), before + c.log.size());
    for (std::size_t i = 0; i < c.log.size(); ++i) expectLog(m.logs[before + i], c.log[i]);
  }
}

TEST(ApplyEventTest, CurrentFileFields) {
  FakeClock clock;
  model m = testModel(clock);
  const base::TimePoint t = testing::baseTime().plus(seconds(1));
  m.applyEvent({.Kind = "file_start", .Time = t, .Path = "/a.bin", .CurrentTotal = 4000});
  EXPECT_EQ(m.currentPath, "/a.bin");
  EXPECT_EQ(m.currentTotal, 4000u);
  // The start event sets the base for the first rate, so the first progress event already has
  // something to be measured against.
  EXPECT_TRUE(m.lastSpeedTime == t);

  m.applyEvent({.Kind = "file_progress", .Time = t.plus(milliseconds(100)),
                .CurrentBytes = 1000, .CurrentTotal = 4000});
  EXPECT_EQ(m.currentPath, "/a.bin") << "an empty path keeps the current one";
  EXPECT_EQ(m.currentBytes, 1000u);
  const double speed = m.currentSpeed;
  // 1000 bytes in the 100 ms since file_start make 10,000 bytes per second.
  EXPECT_DOUBLE_EQ(speed, 10000);

  // These kinds end a file but leave the current-file fields as they were. The events carry
  // another path and zero byte counts, so copying any of them would change a value checked here.
  for (const char* kind : {"file_done", "file_skipped", "file_failed"}) {
    SCOPED_TRACE(kind);
    m.applyEvent({.Kind = kind, .Path = "/other"});
    EXPECT_EQ(m.currentPath, "/a.bin");
    EXPECT_EQ(m.currentBytes, 1000u);
    EXPECT_EQ(m.currentTotal, 4000u);
    EXPECT_DOUBLE_EQ(m.currentSpeed, speed);
  }

  // A new file clears the bytes, the speed and the last sampled byte count. Without that, the
  // first rate of this file would be measured from the 1000 bytes of the previous one.
  m.applyEvent({.Kind = "file_start", .Time = t.plus(seconds(1)), .CurrentTotal = 9});
  EXPECT_EQ(m.currentPath, "") << "file_start takes the path even when empty";
  EXPECT_EQ(m.currentBytes, 0u);
  EXPECT_EQ(m.currentTotal, 9u);
  EXPECT_EQ(m.currentSpeed, 0);
  EXPECT_EQ(m.lastSpeedByte, 0u);
}

// The rate is the bytes gained since the last sample divided by the time since then, taken from
// event times and not averaged with older rates. Whether or not a new rate results, the bytes and
// time of the event become the base for the next one.
TEST(ApplyEventTest, RateSamples) {
  const base::TimePoint t = testing::baseTime().plus(seconds(10));
  struct Step {
    std::string kind;
    base::TimePoint time;
    uint64_t currentBytes;
    double speed;  // currentSpeed afterwards
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the first case 500,000 bytes in 0.1 s give 5,000,000, then 500,000 more in 0.25 s give
  // 2,000,000. In the equal-time case the third step can't divide by zero time, so the rate stays,
  // but its 900,000 bytes are kept: the last step gains 100,000 in 0.1 s and gives 1,000,000, not
  // the 5,000,000 that a base of 500,000 would give. After the fall to 100 bytes, the next rate is
  // likewise counted from 100.
  const std::vector<Case> cases = {
      {"two samples, no smoothing",
       {{"file_start", t, 0, 0},
        {"file_progress", t.plus(milliseconds(100)), 500'000, 5'000'000},
        {"file_progress", t.plus(milliseconds(350)), 1'000'000, 2'000'000}}},
      {"equal time keeps the rate but records the bytes",
       {{"file_start", t, 0, 0},
        {"file_progress", t.plus(milliseconds(100)), 500'000, 5'000'000},
        {"file_progress", t.plus(milliseconds(100)), 900'000, 5'000'000},
        {"file_progress", t.plus(milliseconds(200)), 1'000'000, 1'000'000}}},
      {"no sample before a start",
       {{"file_progress", t, 500'000, 0},
        {"file_progress", t.plus(milliseconds(500)), 1'000'000, 1'000'000}}},
      {"earlier time gives no sample",
       {{"file_start", t, 0, 0},
        {"file_progress", t.plus(milliseconds(-100)), 500'000, 0}}},
      {"nanosecond resolution",
       {{"file_start", t, 0, 0}, {"file_progress", t.plus(std::chrono::nanoseconds(1)), 1, 1e9}}},
      {"bytes below the last sample give no sample",
       {{"file_start", t, 0, 0},
        {"file_progress", t.plus(milliseconds(100)), 500'000, 5'000'000},
        {"file_progress", t.plus(milliseconds(200)), 100, 5'000'000},
        {"file_progress", t.plus(milliseconds(300)), 100'100, 1'000'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    model m = testModel(clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      m.applyEvent({.Kind = s.kind, .Time = s.time, .CurrentBytes = s.currentBytes,
                    .CurrentTotal = 10'000'000});
      EXPECT_DOUBLE_EQ(m.currentSpeed, s.speed);
      // Checked after every step, including those that give no rate, because a stale base would
      // only show in the speed of a later step.
      EXPECT_EQ(m.lastSpeedByte, s.currentBytes);
      EXPECT_EQ(m.currentBytes, s.currentBytes);
      EXPECT_TRUE(m.lastSpeedTime == s.time);
    }
  }
}

TEST(ApplyEventTest, UnsetTimeRecordsNoSampleTime) {
  FakeClock clock;
  model m = testModel(clock);
  m.applyEvent({.Kind = "file_start", .Time = clock.now});
  // An event without a time gives no rate, yet still replaces the base: its bytes are stored and
  // the sample time becomes unset, so the earlier start time can't be paired with the newer byte
  // count.
  m.applyEvent({.Kind = "file_progress", .CurrentBytes = 10});
  EXPECT_EQ(m.currentSpeed, 0);
  EXPECT_FALSE(m.lastSpeedTime.isSet());
  EXPECT_EQ(m.lastSpeedByte, 10u);
}

TEST(ApplyEventTest, ClockFollowsEventTimes) {
  FakeClock clock;
  model m = testModel(clock);
  const base::TimePoint later = clock.now.plus(seconds(5));
  const base::TimePoint earlier = clock.now.plus(seconds(2));
  m.applyEvent({.Kind = "status", .Time = later});
  EXPECT_TRUE(m.now == later);
  m.applyEvent({.Kind = "status"});
  EXPECT_TRUE(m.now == later) << "an unset time leaves now alone";
  m.applyEvent({.Kind = "status", .Time = earlier});
  EXPECT_TRUE(m.now == earlier) << "an earlier time moves now back";
  // Events move now in both directions but leave start where it was, so elapsed time is always
  // counted from the model's creation.
  EXPECT_TRUE(m.start == clock.now);
}

TEST(AvgSpeedTest, DoneBytesOverElapsedTime) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds elapsed;
    uint64_t doneBytes;
    double want;
  };
  // 10,485,760 bytes over 4 s give 2,621,440 per second. Zero or negative elapsed time has to give
  // 0 instead of an infinite or negative speed, and now can lie before start because an event may
  // move it back.
  const std::vector<Case> cases = {
      {"no time passed", {}, 10'485'760, 0},
      {"four seconds", seconds(4), 10'485'760, 2'621'440},
      {"now before start", seconds(-4), 10'485'760, 0},
      {"nothing done", seconds(4), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    model m = testModel(clock);
    m.doneBytes = c.doneBytes;
    m.now = m.start.plus(c.elapsed);
    EXPECT_DOUBLE_EQ(m.avgSpeed(), c.want);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
