// The default mode of the real program: the dashboard in a private tmux (or
// with no terminal at all) against the simulated printer on loopback.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "screen_model.h"
#include "servers/certificates.h"
#include "servers/test_server.h"
#include "sim_run.h"
#include "tmux_session.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testservers::SimPrinterOptions;
using testservers::TempDir;
using testservers::TestServer;

// The summary as a terminal shows it: no blanks at the ends of rows.
std::string shownSummary(int found, int downloaded, int failed, const std::string& dir) {
  std::string text = summary(found, downloaded, failed, dir);
  std::string shown;
  for (const std::string& line : linesOf(text)) {
    std::string row = line;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    shown += row + "\n";
  }
  return shown.substr(0, shown.size() - 1);
}

// The program in a tmux pane, behind a shell that keeps the pane alive after
// it ended; standard error goes to a file, standard output to the terminal
// unless `stdoutFile` is given.
struct DashboardRun {
  TempDir files = tempDir("nf-dash");
  std::unique_ptr<TmuxSession> tmux;

  DashboardRun(const TestServer& server, const std::string& out, int width = 120,
               int height = 36, const std::string& stdoutFile = "") {
    std::string command = "exec env -u COLORTERM " + shellQuote(toolBinary());
    for (const std::string& arg : toolArgs(server, out)) command += " " + shellQuote(arg);
    command += " 2>" + shellQuote(path("stderr"));
    if (!stdoutFile.empty()) command += " >" + shellQuote(stdoutFile);
    putFile(path("run.sh"), "echo $$ >" + shellQuote(path("pid")) + "\n" + command + "\n");
    tmux = std::make_unique<TmuxSession>(
        width, height,
        "sh " + shellQuote(path("run.sh")) + "; echo $? >" + shellQuote(path("code.tmp")) +
            "; mv " + shellQuote(path("code.tmp")) + " " + shellQuote(path("code")) +
            "; exec sleep 3600");
  }
  std::string path(const std::string& name) const { return files.path() + "/" + name; }
  std::string err() const { return readFile(path("stderr")); }
  int exitStatus() const { return std::stoi(readFile(path("code"))); }
  pid_t pid() const {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!fs::exists(path("pid")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::stoi(readFile(path("pid")));
  }

  // Waits for the end and checks that the terminal is back to normal.
  void expectEndedCleanly(seconds within = seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!fs::exists(path("code"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tmux->screen();
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(tmux->format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux->format("#{cursor_flag}"), "1");
  }
};

void makeSmallTree(const std::string& root) {
  putFile(root + "/model.gcode", pattern(300000, 1));
  putFile(root + "/cache/plate.gcode", pattern(70000, 2));
  putFile(root + "/logs/run.log", "started\nfinished\n");
}

// A whole pass shown at a pace slow enough to read the header.
TEST(Dashboard, WholePassEndsByItselfWithTheSummary) {
  struct Case {
    const char* host;
    std::string shownAddress;  // before the port
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:"}, Case{"::1", "[::1]:"}}) {
    SCOPED_TRACE(c.host);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeSmallTree(served.path());
    putFile(served.path() + "/timelapse.mp4", pattern(1500000, 3));
    auto server = startSim(served.path(), {"--rate", "1000000"}, c.host);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    DashboardRun run(*server, out);
    ASSERT_TRUE(run.tmux->waitForScreen("nozzlefetch v1.0.0")) << run.tmux->screen();
    const std::string screen = run.tmux->screen();
    EXPECT_NE(screen.find("FTPS (Implicit TLS)"), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.shownAddress + std::to_string(server->port())), std::string::npos)
        << screen;
    run.expectEndedCleanly();
    EXPECT_EQ(run.exitStatus(), 0);
    EXPECT_EQ(run.err(), "");
    const std::string after = run.tmux->screen();
    EXPECT_NE(after.find(shownSummary(4, 4, 0, out)), std::string::npos) << after;
    EXPECT_EQ(after.find("nozzlefetch v1.0.0"), std::string::npos) << after;
    EXPECT_EQ(treeOf(out).size(), treeOf(served.path()).size());
    EXPECT_TRUE(server->waitForLog("QUIT"));
  }
}

// The screen as the frames drawn between the last entry to the alternate
// screen and the leaving of it left it.
std::string lastScreen(const std::string& bytes, int width, int height) {
  tui::term::testing::ScreenModel screen(width, height);
  // The recording may have started after the program entered the screen.
  std::size_t entered = bytes.rfind("\x1b[?1049h");
  if (entered == std::string::npos) entered = 0;
  const std::size_t left = bytes.find("\x1b[?1049l", entered);
  for (std::size_t at = bytes.find("\x1b[?2026h", entered); at < left;
       at = bytes.find("\x1b[?2026h", at + 1)) {
    const std::size_t end = bytes.find("\x1b[?2026l", at);
    if (end == std::string::npos || end > left) break;
    screen.feed(std::string_view(bytes).substr(at, end + 8 - at));
  }
  return screen.text();
}

// What a recording, a terminal without an alternate screen or a slow eye
// sees last: the end of the pass, not a frame from the middle of it.
TEST(Dashboard, LastFrameDrawnShowsTheEnd) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeSmallTree(served.path());
  putFile(served.path() + "/timelapse.mp4", pattern(1500000, 3));
  auto server = startSim(served.path(), {"--rate", "1000000"});
  ASSERT_TRUE(server);
  DashboardRun run(*server, local.path() + "/out");
  run.tmux->record(run.path("terminal.bytes"));
  run.expectEndedCleanly();
  EXPECT_EQ(run.exitStatus(), 0);
  // The recording lags behind the pane a little.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (readFile(run.path("terminal.bytes")).find("\x1b[?1049l") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const std::string last = lastScreen(readFile(run.path("terminal.bytes")), 120, 36);
  EXPECT_NE(last.find("Complete"), std::string::npos) << last;
  EXPECT_NE(last.find("Dump complete"), std::string::npos) << last;
  EXPECT_EQ(last.find("Downloading"), std::string::npos) << last;
}

TEST(Dashboard, PassOutcomesAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    int exitCode;
    std::string logPrefix;  // of the only log line; empty: no log line
    int downloaded;
    int failed;
  };
  const std::vector<Case> cases = {
      {"one failed file", {"--fail-retr", "/cache/plate.gcode"}, 3, "", 2, 1},
      {"unlistable root", {"--fail-list", "/"}, 1, "dump failed: list FTP root: 550", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeSmallTree(served.path());
    auto server = startSim(served.path(), c.serverArgs);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    DashboardRun run(*server, out);
    run.expectEndedCleanly();
    EXPECT_EQ(run.exitStatus(), c.exitCode);
    const std::vector<std::string> log = logLines(run.err());
    if (c.logPrefix.empty()) {
      EXPECT_TRUE(log.empty()) << run.err();
    } else {
      ASSERT_EQ(log.size(), 1u) << run.err();
      EXPECT_EQ(log[0].rfind(c.logPrefix, 0), 0u) << log[0];
    }
    const int found = c.downloaded + c.failed;
    EXPECT_NE(run.tmux->screen().find(shownSummary(found, c.downloaded, c.failed, out)),
              std::string::npos)
        << run.tmux->screen();
    EXPECT_TRUE(server->waitForLog("QUIT"));
  }
}

// Quitting while the server sends nothing, in the walk or in a transfer:
// the blocked operation ends at once, nothing is left behind, QUIT goes out.
TEST(Dashboard, QuitWhileTheServerIsSilent) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    std::string shownBeforeQuit;
    std::vector<std::string> keys;  // empty: SIGINT
    int signal = 0;
    std::string error;
  };
  const std::string cancelled = "dump failed: context canceled";
  const std::string interrupted = "dump failed: program was killed: program was interrupted";
  const std::vector<Case> cases = {
      {"q during the walk", {"--stall-reply", "MLSD", "--stall-reply", "LIST"}, "Listing /",
       {"q"}, 0, cancelled},
      {"q in a stalled transfer", {"--stall-after", "100000"}, "/big.bin", {"q"}, 0, cancelled},
      {"ctrl+c in a stalled transfer", {"--stall-after", "100000"}, "/big.bin", {"C-c"}, 0,
       cancelled},
      {"SIGTERM in a stalled transfer", {"--stall-after", "100000"}, "/big.bin", {}, SIGTERM,
       cancelled},
      {"SIGINT in a stalled transfer", {"--stall-after", "100000"}, "/big.bin", {}, SIGINT,
       interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/big.bin", pattern(2 * 1024 * 1024, 5));
    auto server = startSim(served.path(), c.serverArgs);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    DashboardRun run(*server, out);
    ASSERT_TRUE(run.tmux->waitForScreen(c.shownBeforeQuit)) << run.tmux->screen();
    if (c.shownBeforeQuit == "/big.bin") {
      // The transfer is under way and the server has gone silent.
      const auto deadline = std::chrono::steady_clock::now() + seconds(20);
      std::error_code ec;
      while (fs::file_size(out + "/big.bin.part", ec) < 100000 || ec) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no partial transfer seen";
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    const auto pressed = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    } else {
      run.tmux->sendKeys(c.keys);
    }
    // A generous bound that only catches a hang; the real figure is far lower.
    run.expectEndedCleanly(seconds(10));
    const auto took = std::chrono::steady_clock::now() - pressed;
    EXPECT_LT(took, seconds(5));
    EXPECT_EQ(run.exitStatus(), 1);
    EXPECT_EQ(logLines(run.err()), std::vector<std::string>{c.error});
    EXPECT_NE(run.tmux->screen().find(shownSummary(0, 0, 0, "")), std::string::npos)
        << run.tmux->screen();
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
    EXPECT_TRUE(partFilesOf(local.path()).empty());
    EXPECT_FALSE(fs::exists(out + "/big.bin"));
  }
}

// cron, a pipe, a service: no controlling terminal at all.
TEST(Dashboard, WithoutATerminalTheRunFailsNamingNotui) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeSmallTree(served.path());
  auto server = startSim(served.path());
  ASSERT_TRUE(server);
  ToolProcess tool(toolArgs(*server, local.path() + "/out"), /*withoutTerminal=*/true);
  const ToolRun run = tool.wait(seconds(30));
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> log = logLines(run.err);
  ASSERT_EQ(log.size(), 1u) << run.err;
  EXPECT_EQ(log[0].rfind("dump failed: ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("no terminal"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("--notui"), std::string::npos) << log[0];
  EXPECT_EQ(run.out, summary(0, 0, 0, ""));
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_TRUE(server->waitForLog("QUIT"));
}

// `nozzlefetch … > file`: the dashboard stays on the terminal, the file gets
// the summary only.
TEST(Dashboard, RedirectedStandardOutputHoldsOnlyTheSummary) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeSmallTree(served.path());
  putFile(served.path() + "/timelapse.mp4", pattern(1000000, 3));
  auto server = startSim(served.path(), {"--rate", "1000000"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  const std::string summaryFile = local.path() + "/summary.txt";
  DashboardRun run(*server, out, 120, 36, summaryFile);
  EXPECT_TRUE(run.tmux->waitForScreen("nozzlefetch v1.0.0")) << run.tmux->screen();
  run.expectEndedCleanly();
  EXPECT_EQ(run.exitStatus(), 0);
  EXPECT_EQ(readFile(summaryFile), summary(4, 4, 0, out));
  EXPECT_EQ(run.tmux->screen().find("Summary:"), std::string::npos);
}

// The number of code points of a row: every character of the frame is one
// column wide.
std::size_t columnsOf(const std::string& row) {
  std::size_t count = 0;
  for (const char c : row) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

struct Geometry {
  int width;
  int height;
  int frameWidth;      // columns of the frame, cut to the terminal
  int frameRows;       // rows of the frame, cut to the terminal
  bool rightBorder;    // the frame fits: rows end with its right border
  bool bottomBorder;   // the frame fits: its bottom border is shown
};

// The first way in which `rows` differ from the frame `g`; empty when none.
std::string geometryProblem(const std::vector<std::string>& rows, const Geometry& g) {
  if (rows.size() < static_cast<std::size_t>(g.frameRows)) return "too few rows";
  for (int i = 0; i < g.frameRows; ++i) {
    const std::string& row = rows[static_cast<std::size_t>(i)];
    const std::string where = "row " + std::to_string(i) + " \"" + row + "\": ";
    const bool top = i == 0;
    const bool bottom = g.bottomBorder && i == g.frameRows - 1;
    if (row.rfind(top ? "╭" : bottom ? "╰" : "│", 0) != 0) return where + "left border";
    const std::size_t columns = columnsOf(row);
    if (g.rightBorder) {
      const std::string end = top ? "╮" : bottom ? "╯" : "│";
      if (columns != static_cast<std::size_t>(g.frameWidth)) return where + "width";
      if (row.substr(row.size() - end.size()) != end) return where + "right border";
    } else if (columns > static_cast<std::size_t>(g.frameWidth)) {
      return where + "too wide";
    }
  }
  if (!g.rightBorder && columnsOf(rows[0]) != static_cast<std::size_t>(g.frameWidth)) {
    return "top row not cut to the terminal";
  }
  for (std::size_t i = static_cast<std::size_t>(g.frameRows); i < rows.size(); ++i) {
    if (!rows[i].empty()) return "row " + std::to_string(i) + " below the frame is not blank";
  }
  return "";
}

void expectGeometry(const TmuxSession& tmux, const Geometry& g) {
  SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height));
  // The resized frame arrives shortly after the resize.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  std::string screen = tmux.screen();
  while (!geometryProblem(linesOf(screen), g).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    screen = tmux.screen();
  }
  EXPECT_EQ(geometryProblem(linesOf(screen), g), "") << screen;
}

// The rows of a screen that hold bar cells, filled or empty.
std::vector<std::string> barRows(const std::string& screen) {
  std::vector<std::string> rows;
  for (const std::string& row : linesOf(screen)) {
    if (row.find("█") != std::string::npos || row.find("░") != std::string::npos) rows.push_back(row);
  }
  return rows;
}

// The panes run with NO_COLOR: a stalled transfer shows both bars partly
// filled, the empty part in cells of their own.
TEST(Dashboard, WithoutColoursEachBarShowsItsEmptyPart) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/big.bin", pattern(1024 * 1024, 5));
  auto server = startSim(served.path(), {"--stall-after", "100000"});
  ASSERT_TRUE(server);
  DashboardRun run(*server, local.path() + "/out", 120, 36);
  const auto twoKinds = [](const std::vector<std::string>& rows) {
    if (rows.size() != 2) return false;
    for (const std::string& row : rows) {
      if (row.find("█") == std::string::npos || row.find("░") == std::string::npos) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  std::string screen = run.tmux->screen();
  while (!twoKinds(barRows(screen)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    screen = run.tmux->screen();
  }
  EXPECT_TRUE(twoKinds(barRows(screen))) << screen;
  run.tmux->sendKeys({"q"});
  run.expectEndedCleanly(seconds(10));
  EXPECT_EQ(run.exitStatus(), 1);
}

// Names that try to drive the terminal show as visible text in the current
// file row and the activity log; the title and the frame stay as they were.
TEST(Dashboard, HostileNamesStayVisibleText) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  auto server = startSim(served.path(),
                         {"--extra-entry", "/|dir|0|sub\\e]2;dir-title\\x07\\e[2J",
                          "--extra-entry", "/|file|1000000|osc\\e]0;pwned\\x07\\e[31mred\xc2\x9b" "c1",
                          "--stall-after", "1000"});
  ASSERT_TRUE(server);
  DashboardRun run(*server, local.path() + "/out", 120, 36);
  ASSERT_TRUE(run.tmux->waitForScreen("osc\\x1b]0;pwned\\x07\\x1b[31mred")) << run.tmux->screen();
  const std::string screen = run.tmux->screen();
  EXPECT_NE(screen.find("red\\x9bc1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Listing /sub\\x1b]2;dir-title\\x07\\x1b[2J"), std::string::npos) << screen;
  EXPECT_EQ(run.tmux->format("#{pane_title}").find("pwned"), std::string::npos);
  EXPECT_EQ(run.tmux->format("#{pane_title}").find("dir-title"), std::string::npos);
  expectGeometry(*run.tmux, {120, 36, 120, 32, true, true});
  run.tmux->sendKeys({"q"});
  run.expectEndedCleanly(seconds(10));
  EXPECT_EQ(run.exitStatus(), 1);
}

// W = clamp(width, 80, 180), h = clamp(height − 21, 8, 14), h + 18 rows; a
// terminal smaller than the frame shows its top left part.
TEST(Dashboard, FrameGeometryFollowsTheTerminal) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/big.bin", pattern(1024 * 1024, 5));
  auto server = startSim(served.path(), {"--stall-after", "100000"});
  ASSERT_TRUE(server);
  DashboardRun run(*server, local.path() + "/out", 100, 30);
  ASSERT_TRUE(run.tmux->waitForScreen("/big.bin")) << run.tmux->screen();
  const std::vector<Geometry> sizes = {
      {100, 30, 100, 27, true, true},
      {60, 20, 60, 20, false, false},
      {250, 60, 180, 32, true, true},
      {120, 36, 120, 32, true, true},
  };
  for (const Geometry& g : sizes) {
    run.tmux->resize(g.width, g.height);
    expectGeometry(*run.tmux, g);
  }
  run.tmux->sendKeys({"q"});
  run.expectEndedCleanly(seconds(10));
  EXPECT_EQ(run.exitStatus(), 1);
}

}  // namespace
}  // namespace nozzlefetch::integration
