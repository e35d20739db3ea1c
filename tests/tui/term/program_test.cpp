#include "tui/term/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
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

  Cmd Init() override { return init(); }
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
  std::string View() const override {
    std::string view = "seen";
    for (const std::string& s : seen) view += "\n" + s;
    return view;
  }
};

// One program on a fake terminal, run on a thread of its own.
class Harness {
 public:
  explicit Harness(ProgramOptions options = {}) : screen_(std::make_shared<FakeScreen>()) {
    options.terminal = std::make_unique<FakeTerminal>(screen_);
    options.frameInterval = 0ns;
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
    // Signal handlers are in place once the terminal was entered.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (screen_->enters() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // The outcome; a generous bound only catches a hang.
  base::Result<std::unique_ptr<Model>> finish() {
    if (running_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      std::abort();
    }
    return running_.get();
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
  ScriptedModel* model_ = nullptr;
  ProgramOptions options_;
  std::unique_ptr<Program> program_;
  std::future<base::Result<std::unique_ptr<Model>>> running_;
};

TEST(ProgramTest, KeysReachUpdateAfterTheSizeAndQuitEndsTheLoop) {
  Harness harness;
  harness.start();
  harness.screen().type("ab\x1b[A");
  harness.screen().type("q");
  base::Result<std::unique_ptr<Model>> result = harness.finish();
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& model = dynamic_cast<const ScriptedModel&>(*result.value());
  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "key:a", "key:b", "key:up",
                                                  "key:q"}));
  EXPECT_EQ(harness.screen().enters(), 1);
  EXPECT_EQ(harness.screen().leaves(), 1);
}

}  // namespace
}  // namespace nozzlefetch::tui::term
