// Times past 2038 on every target: the program's clock read past the end of
// 32-bit time_t (January 2038) and of its unsigned form (February 2106)
// still dates its log lines. The clock is moved by a preloaded library.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim_run.h"
#include "tmux_session.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

using testservers::TempDir;

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string dateOf(int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  struct tm fields {};
  gmtime_r(&at, &fields);
  char text[16];
  strftime(text, sizeof text, "%Y/%m/%d", &fields);
  return text;
}

TEST(LateClock, LogLinesAreDatedPast2038) {
  struct Case {
    const char* what;
    int64_t at;  // where the program's clock stands, seconds since 1970 (UTC)
  };
  const Case cases[] = {
      {"just past the end of 32-bit time_t", int64_t{INT32_MAX} + 3600},
      {"past the end of unsigned 32-bit time", int64_t{UINT32_MAX} + 86400},
  };
  TempDir served = tempDir("nf-late-served");
  TempDir local = tempDir("nf-late-local");
  putFile(served.join("a.gcode"), "G28\n");
  auto server = startSim(served.path(), {"--fail-retr", "/a.gcode"});
  ASSERT_TRUE(server);
  // Under emulation the program is qemu's guest: only the guest's loader
  // may see the preloaded library.
#ifdef NOZZLEFETCH_TEST_EMULATED
  ScopedEnv preload("QEMU_SET_ENV", "LD_PRELOAD=" NOZZLEFETCH_CLOCK_SHIFT_LIB);
#else
  ScopedEnv preload("LD_PRELOAD", NOZZLEFETCH_CLOCK_SHIFT_LIB);
#endif
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  ScopedEnv asanOrder("ASAN_OPTIONS",
                      std::string(asan ? asan : "") + ":verify_asan_link_order=0");
#endif
  ScopedEnv utc("TZ", "UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv shift("NOZZLEFETCH_TEST_CLOCK_SHIFT", std::to_string(c.at - ::time(nullptr)));
    std::vector<std::string> args = toolArgs(*server, local.path() + "/out");
    args.push_back("--notui");
    const ToolRun run = ToolProcess(args).wait();
    EXPECT_EQ(run.exitCode, 3) << run.err;
    std::string dated;
    for (const std::string& line : linesOf(run.err)) {
      if (line.find("download failed for \"/a.gcode\"") != std::string::npos) dated = line;
    }
    EXPECT_EQ(dated.substr(0, 10), dateOf(c.at)) << run.err;
  }
}

}  // namespace
}  // namespace nozzlefetch::integration
