#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/time_point.h"
#include "downloader/event.h"
#include "tui/config.h"
#include "tui/draw/style.h"

namespace nozzlefetch::tui {

/// Where the dashboard reads the time; injectable so tests never sleep.
using Clock = std::function<base::TimePoint()>;

/// The most lines the activity log keeps; older ones are dropped.
inline constexpr std::size_t kMaxLogLines = 200;

/// One line of the activity log. `text` may hold server text verbatim; the
/// panel sanitises it when drawing.
struct activityLine {
  base::TimePoint at;  // when addLog made it (not the event's time)
  std::string mark;    // "v", ">", "*" or "!"
  std::string text;
  Style style;
};

/// The dashboard's whole state. Owned by the message loop, which alone
/// changes it; drawing only reads it. The queues are shared with the engine
/// task, which may outlive the loop, hence shared ownership.
struct model {
  Config cfg;
  std::shared_ptr<downloader::EventQueue> events;
  std::shared_ptr<ResultQueue> results;
  std::function<void()> cancel;
  Result result;
  bool resultReceived = false;
  int width = 120;
  int height = 36;
  base::TimePoint now;
  base::TimePoint start;
  std::string status = "Connected";
  int32_t filesFound = 0;
  int32_t directories = 0;
  int32_t downloaded = 0;
  int32_t skipped = 0;
  int32_t failed = 0;
  uint64_t totalBytes = 0;
  uint64_t doneBytes = 0;
  std::string currentPath;
  uint64_t currentBytes = 0;
  uint64_t currentTotal = 0;
  double currentSpeed = 0;
  base::TimePoint lastSpeedTime;  // unset: no rate sample yet
  uint64_t lastSpeedByte = 0;
  downloader::Summary summary;
  std::deque<activityLine> logs;  // oldest first, at most kMaxLogLines
  Clock clock = base::TimePoint::now;

  /// Folds one engine event into the state: clock, counters (never
  /// backwards, except filesFound), kind-specific fields and log line.
  void applyEvent(const downloader::Event& event);
  /// Appends a log line stamped with `clock`, dropping the oldest beyond
  /// kMaxLogLines. Amortised constant time.
  void addLog(std::string mark, std::string text, Style style);
  /// The run's average rate in bytes per second (0 while no time passed).
  double avgSpeed() const;
  /// now − start; zero while either is unset.
  std::chrono::nanoseconds elapsed() const;

  /// The two bottom panels side by side, exactly w columns and h + 2 rows.
  std::string bottomPanels(int w, int h) const;
  /// The activity log panel: the newest max(h − 4, 1) lines.
  std::string activityPanel(int panelWidth, int h) const;
  /// The statistics panel: up to ten right-aligned rows.
  std::string statsPanel(int panelWidth, int h) const;

  /// The whole framed screen: W columns, h + 18 rows.
  std::string View() const;
  std::string header(int D) const;
  std::string statusRow(int D) const;
  std::string totalProgress(int D) const;
  std::string currentFile(int D) const;
  std::string footer(int D) const;
};

/// A fresh model: `now` and `start` from one reading of `clock`, 120 × 36,
/// status "Connected" and the start lines in the log.
model newModel(Config cfg, std::shared_ptr<downloader::EventQueue> events,
               std::shared_ptr<ResultQueue> results, std::function<void()> cancel,
               Clock clock = base::TimePoint::now);

}  // namespace nozzlefetch::tui
