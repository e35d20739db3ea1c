// The terminal runtime's costs: CPU of the loop while only a one-second clock
// changes, and bytes sent per frame when one row of a full screen changes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tui/term/program.h"
#include "tui/term/renderer.h"

namespace {

namespace term = nozzlefetch::tui::term;
namespace base = nozzlefetch::base;
using namespace std::chrono_literals;

constexpr int kWidth = 120;
constexpr int kHeight = 36;

// A screen like the dashboard's: styled rows, one of which holds `clock`.
std::string screen(const std::string& clock, int changedRow = -1, int generation = 0) {
  std::string view;
  for (int row = 0; row < kHeight; ++row) {
    if (row > 0) view += '\n';
    view += "\x1b[38;2;0;215;255m│\x1b[0m ";
    if (row == 2) {
      view += "Elapsed " + clock;
    } else if (row == changedRow) {
      view += "row " + std::to_string(row) + " generation " + std::to_string(generation);
    } else {
      view += "row " + std::to_string(row) + " /cache/plates/some/file_name_" + std::to_string(row);
    }
    view += std::string(static_cast<std::size_t>(kWidth - 60), ' ') + "\x1b[38;2;0;215;255m│\x1b[0m";
  }
  return view;
}

// A terminal that only counts: keys never come, frames are dropped.
class CountingTerminal final : public term::Terminal {
 public:
  CountingTerminal(std::atomic<long>& bytes, std::atomic<long>& frames, int inputFd)
      : bytes_(bytes), frames_(frames), inputFd_(inputFd) {}
  base::Status enter() override { return {}; }
  void leave() override {}
  base::Status write(std::string_view bytes) override {
    bytes_ += static_cast<long>(bytes.size());
    ++frames_;
    return {};
  }
  base::Status flush() override { return {}; }
  bool pending() const override { return false; }
  bool foreground() const override { return true; }
  std::optional<term::TerminalSize> size() override { return term::TerminalSize{kWidth, kHeight}; }
  int inputFd() const override { return inputFd_; }

 private:
  std::atomic<long>& bytes_;
  std::atomic<long>& frames_;
  int inputFd_;
};

struct ClockMsg {
  base::TimePoint at;
};

// Ticks once a second, showing the seconds since it started.
class ClockModel final : public term::Model {
 public:
  term::Cmd Init() override { return tick(); }
  term::Cmd Update(const term::Msg& msg) override {
    if (const auto* clock = std::any_cast<ClockMsg>(&msg)) {
      if (!start_.isSet()) start_ = clock->at;
      seconds_ = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                      clock->at.since(start_))
                                      .count());
      return tick();
    }
    return {};
  }
  std::string View() const override { return screen(std::to_string(seconds_) + "s"); }

 private:
  static term::Cmd tick() {
    return term::Tick(1s, [](base::TimePoint at) { return ClockMsg{at}; });
  }
  base::TimePoint start_;
  int seconds_ = 0;
};

std::chrono::nanoseconds processCpu() {
  struct timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs the loop for a few seconds in which only the clock changes and reports
// its CPU time as a share of one core.
void BM_LoopIdleWithTickingClock(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    int keys[2];
    if (::pipe2(keys, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::atomic<long> bytes{0};
    std::atomic<long> frames{0};
    term::ProgramOptions options;
    options.terminal = std::make_unique<CountingTerminal>(bytes, frames, keys[0]);
    options.catchSignals = false;
    term::Program program(std::make_unique<ClockModel>(), std::move(options));
    std::thread loop([&program] { (void)program.Run(); });
    std::this_thread::sleep_for(200ms);  // start-up and the first frame
    const std::chrono::nanoseconds cpuBefore = processCpu();
    const long bytesBefore = bytes;
    const long framesBefore = frames;
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const std::chrono::nanoseconds cpu = processCpu() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    const long windowFrames = frames - framesBefore;
    const long windowBytes = bytes - bytesBefore;
    ::close(keys[1]);  // end of input ends the loop
    loop.join();
    ::close(keys[0]);
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    state.counters["cpu_percent_of_core"] =
        100.0 * std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
    state.counters["frames_per_second"] =
        static_cast<double>(windowFrames) / std::chrono::duration<double>(wall).count();
    state.counters["bytes_per_frame"] =
        windowFrames > 0 ? static_cast<double>(windowBytes) / static_cast<double>(windowFrames) : 0;
  }
}
BENCHMARK(BM_LoopIdleWithTickingClock)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One frame after one changed row of a full 120 × 36 screen, and for
// comparison a full repaint.
void BM_RenderOneChangedRow(benchmark::State& state) {
  term::Renderer renderer;
  const term::TerminalSize size{kWidth, kHeight};
  (void)renderer.render(screen("0s", 10, 0), size);
  int generation = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string frame = renderer.render(screen("0s", 10, ++generation), size);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  renderer.invalidate();
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
  state.counters["full_repaint_bytes"] =
      static_cast<double>(renderer.render(screen("0s", 10, generation), size).size());
}
BENCHMARK(BM_RenderOneChangedRow);

}  // namespace
