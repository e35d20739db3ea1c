/*
 * Folds the engine's events into the dashboard's state. newModel builds the starting state; after
 * that applyEvent takes one event at a time, moves the clock, merges the counters and runs the
 * handler for that kind. Merging comes first because handlers may print counters, as the scan
 * summary does. Average rate and elapsed time are worked out on demand from now, start and
 * doneBytes.
 */
#include "tui/model.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "tui/draw/palette.h"

namespace nozzlefetch::tui {
namespace {

namespace kind = downloader::kind;

/// The path without one leading "/": the log lines read "Downloaded a/b".
std::string shortPath(const std::string& path) {
  // Strips one slash only: "/a/b" gives "a/b", "//a" gives "/a".
  if (!path.empty() && path.front() == '/') return path.substr(1);
  return path;
}

double seconds(std::chrono::nanoseconds delta) {
  return static_cast<double>(delta.count()) / 1e9;
}

void mergeCounters(model& m, const downloader::Event& event) {
  // Progress events carry zero counts and events may be dropped, so counts
  // only grow; filesFound alone follows the engine down.
  if (event.FilesFound > 0) m.filesFound = event.FilesFound;
  m.directories = std::max(m.directories, event.Directories);
  m.downloaded = std::max(m.downloaded, event.Downloaded);
  m.skipped = std::max(m.skipped, event.Skipped);
  m.failed = std::max(m.failed, event.Failed);
  // The latest non-zero total wins, so unlike doneBytes it may also shrink.
  if (event.TotalBytes != 0) m.totalBytes = event.TotalBytes;
  m.doneBytes = std::max(m.doneBytes, event.DoneBytes);
}

// The rate covers only the span since the previous sample, without smoothing: 3,000,000 more bytes
// after 0.5 s show as 6,000,000 bytes per second. When no rate can be formed, the old one stays.
void sampleRate(model& m, const downloader::Event& event) {
  // A count below the last sample means a new file whose start event was
  // dropped; an unsigned difference would show an absurd rate.
  if (m.lastSpeedTime.isSet() && event.Time.isSet() && event.Time.after(m.lastSpeedTime) &&
      event.CurrentBytes >= m.lastSpeedByte) {
    const double bytes = static_cast<double>(event.CurrentBytes - m.lastSpeedByte);
    const double elapsed = seconds(event.Time.since(m.lastSpeedTime));
    if (elapsed > 0) m.currentSpeed = bytes / elapsed;
  }
  // Stored even when no rate came out, so that the next event measures from here; otherwise one
  // count below the old sample would block the rate until the new file caught up.
  m.lastSpeedTime = event.Time;
  m.lastSpeedByte = event.CurrentBytes;
}

void onStatus(model& m, const downloader::Event& event) {
  if (!event.Message.empty()) m.status = event.Message;
}

void onListStart(model& m, const downloader::Event& event) {
  m.status = "Scanning";
  m.addLog(">", "Listing " + (event.Path.empty() ? std::string("/") : event.Path), accentStyle);
}

// The log line reads the merged counters, not the event's own, so a zero count in this event still
// reports what was found earlier.
void onScanDone(model& m, const downloader::Event&) {
  m.status = "Downloading";
  m.addLog("v", base::format("Found %d files in %d directories", m.filesFound, m.directories),
           okStyle);
}

void onFileStart(model& m, const downloader::Event& event) {
  m.currentPath = event.Path;
  m.currentBytes = 0;
  m.currentTotal = event.CurrentTotal;
  m.currentSpeed = 0;
  // The start counts as a sample at zero bytes, so the first progress event can already yield a
  // rate.
  m.lastSpeedTime = event.Time;
  m.lastSpeedByte = 0;
}

void onFileProgress(model& m, const downloader::Event& event) {
  if (!event.Path.empty()) m.currentPath = event.Path;
  m.currentBytes = event.CurrentBytes;
  m.currentTotal = event.CurrentTotal;
  sampleRate(m, event);
}

// The current-file fields are left alone and keep showing this file until the next start or
// progress event.
void onFileDone(model& m, const downloader::Event& event) {
  m.addLog("v", "Downloaded " + shortPath(event.Path), okStyle);
}

void onFileSkipped(model& m, const downloader::Event& event) {
  m.addLog("*", "Skipped " + shortPath(event.Path) + " (same size)", warnStyle);
}

void onFileFailed(model& m, const downloader::Event& event) {
  m.addLog("!", "Failed " + shortPath(event.Path) + " (" + event.Message + ")", errStyle);
}

void onDone(model& m, const downloader::Event&) {
  m.status = "Complete";
  m.addLog("v", "Dump complete", okStyle);
}

struct KindHandler {
  std::string_view kind;
  void (*apply)(model&, const downloader::Event&);
};

// Searched from the top, first match wins. A kind without an entry still moves the clock and the
// counters.
constexpr KindHandler kHandlers[] = {
    {kind::kStatus, onStatus},           {kind::kListStart, onListStart},
    {kind::kScanDone, onScanDone},       {kind::kFileStart, onFileStart},
    {kind::kFileProgress, onFileProgress}, {kind::kFileDone, onFileDone},
    {kind::kFileSkipped, onFileSkipped}, {kind::kFileFailed, onFileFailed},
    {kind::kDone, onDone},
};

}  // namespace

model newModel(Config cfg, std::shared_ptr<downloader::EventQueue> events,
               std::shared_ptr<ResultQueue> results, std::function<void()> cancel, Clock clock) {
  model m;
  m.cfg = std::move(cfg);
  m.events = std::move(events);
  m.results = std::move(results);
  m.cancel = std::move(cancel);
  // Calling an empty std::function throws, so one is replaced here, before the reading below and
  // before addLog stamps its first line.
  m.clock = clock ? std::move(clock) : Clock(base::TimePoint::now);
  m.now = m.clock();
  m.start = m.now;
  m.addLog("v", "Connected to " + m.cfg.Addr, okStyle);
  m.addLog("v", "TLS session established", okStyle);
  if (!m.cfg.User.empty()) m.addLog("v", "Logged in as " + m.cfg.User, okStyle);
  return m;
}

void model::applyEvent(const downloader::Event& event) {
  if (event.Time.isSet()) now = event.Time;
  mergeCounters(*this, event);
  for (const KindHandler& handler : kHandlers) {
    if (event.Kind == handler.kind) {
      handler.apply(*this, event);
      return;
    }
  }
}

void model::addLog(std::string mark, std::string text, Style style) {
  logs.push_back(activityLine{clock(), std::move(mark), std::move(text), std::move(style)});
  while (logs.size() > kMaxLogLines) logs.pop_front();
}

// Time spent listing counts too: 50 MB after 10 s of scanning and 10 s of transfer gives 2.5 MB/s.
double model::avgSpeed() const {
  const double secs = seconds(elapsed());
  if (secs <= 0) return 0;
  return static_cast<double>(doneBytes) / secs;
}

std::chrono::nanoseconds model::elapsed() const {
  if (!now.isSet() || !start.isSet()) return std::chrono::nanoseconds(0);
  return now.since(start);
}

}  // namespace nozzlefetch::tui
