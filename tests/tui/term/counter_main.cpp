// A small full-screen program on the terminal runtime, driven by the
// pseudo-terminal tests: it counts ticks and keys, shows the window size and
// quits on q, Q or Ctrl+C. At the end it prints the keys it saw and how the
// loop ended to standard output.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tui/term/program.h"

namespace {

using nozzlefetch::tui::term::Cmd;
using nozzlefetch::tui::term::KeyMsg;
using nozzlefetch::tui::term::Msg;
using nozzlefetch::tui::term::WindowSizeMsg;

struct TickMsg {};

Cmd nextTick() {
  return nozzlefetch::tui::term::Tick(std::chrono::milliseconds(100),
                                      [](nozzlefetch::base::TimePoint) { return TickMsg{}; });
}

class Counter final : public nozzlefetch::tui::term::Model {
 public:
  Cmd Init() override { return nextTick(); }

  Cmd Update(const Msg& msg) override {
    if (const auto* key = std::any_cast<KeyMsg>(&msg)) {
      keys_ += (keys_.empty() ? "" : ",") + key->Key;
      if (key->Key == "q" || key->Key == "Q" || key->Key == "ctrl+c") {
        return nozzlefetch::tui::term::Quit();
      }
    } else if (const auto* size = std::any_cast<WindowSizeMsg>(&msg)) {
      sizes_ += (sizes_.empty() ? "" : ",") + std::to_string(size->Width) + "x" +
                std::to_string(size->Height);
    } else if (std::any_cast<TickMsg>(&msg) != nullptr) {
      ++ticks_;
      return nextTick();
    }
    return {};
  }

  std::string View() const override {
    return "ticks " + std::to_string(ticks_) + "\nkeys " + keys_ + "\nsizes " + sizes_ +
           "\n\xe7\x95\x8c wide and a rather long line that the width cuts";
  }

  std::string keys() const { return keys_; }
  std::string sizes() const { return sizes_; }

 private:
  int ticks_ = 0;
  std::string keys_;
  std::string sizes_;
};

}  // namespace

int main() {
  nozzlefetch::tui::term::Program program(std::make_unique<Counter>());
  auto result = program.Run();
  if (!result.ok()) {
    std::printf("error: %s\n", result.error().message().c_str());
    return 1;
  }
  const auto& counter = dynamic_cast<const Counter&>(*result.value());
  std::printf("keys: %s\nsizes: %s\n", counter.keys().c_str(), counter.sizes().c_str());
  return 0;
}
