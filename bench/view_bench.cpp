// Cost of drawing one full dashboard frame: the widest screen (180 columns),
// the tallest panels and a full 200-line activity log; also with a hostile
// server's huge names on every row that shows one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/time_point.h"
#include "tui/draw/color.h"
#include "tui/draw/palette.h"
#include "tui/model.h"

namespace nozzlefetch::tui {
namespace {

model fullModel() {
  const base::TimePoint start = base::TimePoint::now();
  base::TimePoint clock = start;
  model m = newModel({"v1.0.0", "192.168.1.50:990", "user", ""}, nullptr, nullptr, [] {},
                     [&clock] { return clock; });
  m.width = 180;
  m.height = 60;
  for (int i = 0; m.logs.size() < kMaxLogLines || i < 250; ++i) {
    clock = clock.plus(std::chrono::milliseconds(20));
    m.addLog("v", base::format("Downloaded timelapse/2026/12/video_%04d_with_a_long_name.mp4", i),
             okStyle);
  }
  m.status = "Downloading";
  m.filesFound = 4321;
  m.directories = 87;
  m.downloaded = 1200;
  m.skipped = 300;
  m.failed = 4;
  m.totalBytes = 40ULL << 30;
  m.doneBytes = 11ULL << 30;
  m.currentPath = "/timelapse/video_2.mp4";
  m.currentBytes = 2 << 20;
  m.currentTotal = 4 << 20;
  m.currentSpeed = 2.5e6;
  m.now = start.plus(std::chrono::seconds(754));
  return m;
}

std::string times(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A hostile server's names of about 100 KB in the current-file row and in
// every log line: clusters wider than their first code point, and one
// endless cluster of combining marks.
model hostileModel(int variant) {
  model m = fullModel();
  const std::string name = variant == 0 ? "/" + times("\u0600W", 34000)
                                        : "/a" + times("\u0301", 50000);
  m.currentPath = name;
  for (activityLine& line : m.logs) line.text = "Failed " + name + " (550 " + name + ")";
  return m;
}

void runView(benchmark::State& state, ColorProfile profile, const model& m) {
  setColorProfile(profile);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string screen = m.View();
    bytes = screen.size();
    benchmark::DoNotOptimize(screen);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_ViewFullScreenTrueColor(benchmark::State& state) {
  runView(state, ColorProfile::TrueColor, fullModel());
}
void BM_ViewFullScreenNoColor(benchmark::State& state) {
  runView(state, ColorProfile::NoColor, fullModel());
}
void BM_ViewHostileNames(benchmark::State& state) {
  runView(state, ColorProfile::TrueColor, hostileModel(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_ViewFullScreenTrueColor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewFullScreenNoColor)->Unit(benchmark::kMicrosecond);
// 0: "U+0600 W" pairs; 1: one cluster of 50 000 combining marks.
BENCHMARK(BM_ViewHostileNames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nozzlefetch::tui
