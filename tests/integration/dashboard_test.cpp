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
#include "servers/process.h"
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

// How a DashboardRun starts the program.
struct Launch {
  int width = 120;
  int height = 36;
  std::string stdoutFile;                 // empty: the terminal
  std::string locale = "LC_ALL=C.UTF-8";  // assignments for env(1)
  std::string recordFile;                 // empty: not recorded
};

// The program in a tmux pane, behind a shell that keeps the pane alive after
// it ended; standard error goes to a file, standard output to the terminal
// unless `stdoutFile` is given. A recorded run starts only once the
// recording runs, so it holds every byte the program wrote to the terminal.
struct DashboardRun {
  TempDir files = tempDir("nf-dash");
  std::unique_ptr<TmuxSession> tmux;

  DashboardRun(const TestServer& server, const std::string& out, int width = 120,
               int height = 36, const std::string& stdoutFile = "")
      : DashboardRun(server, out, Launch{width, height, stdoutFile, "LC_ALL=C.UTF-8", ""}) {}

  DashboardRun(const TestServer& server, const std::string& out, const Launch& launch) {
    std::string command =
        "exec env -u COLORTERM " + launch.locale + " " + shellQuote(toolBinary());
    for (const std::string& arg : toolArgs(server, out)) command += " " + shellQuote(arg);
    command += " 2>" + shellQuote(path("stderr"));
    if (!launch.stdoutFile.empty()) command += " >" + shellQuote(launch.stdoutFile);
    std::string script = "echo $$ >" + shellQuote(path("pid")) + "\n";
    if (!launch.recordFile.empty()) {
      script += "while [ ! -e " + shellQuote(path("go")) + " ]; do sleep 0.02; done\n";
    }
    putFile(path("run.sh"), script + command + "\n");
    tmux = std::make_unique<TmuxSession>(
        launch.width, launch.height,
        "sh " + shellQuote(path("run.sh")) + "; echo $? >" + shellQuote(path("code.tmp")) +
            "; mv " + shellQuote(path("code.tmp")) + " " + shellQuote(path("code")) +
            "; exec sleep 3600");
    if (!launch.recordFile.empty()) {
      tmux->record(launch.recordFile);
      putFile(path("go"), "");
    }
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
  bool ascii = false;  // the frame drawn in ASCII (a locale other than UTF-8)
};

// The first way in which `rows` differ from the frame `g`; empty when none.
std::string geometryProblem(const std::vector<std::string>& rows, const Geometry& g) {
  if (rows.size() < static_cast<std::size_t>(g.frameRows)) return "too few rows";
  const std::string side = g.ascii ? "|" : "│";
  for (int i = 0; i < g.frameRows; ++i) {
    const std::string& row = rows[static_cast<std::size_t>(i)];
    const std::string where = "row " + std::to_string(i) + " \"" + row + "\": ";
    const bool top = i == 0;
    const bool bottom = g.bottomBorder && i == g.frameRows - 1;
    const std::string topLeft = g.ascii ? "." : "╭";
    const std::string bottomLeft = g.ascii ? "'" : "╰";
    if (row.rfind(top ? topLeft : bottom ? bottomLeft : side, 0) != 0) return where + "left border";
    const std::size_t columns = columnsOf(row);
    if (g.rightBorder) {
      const std::string topRight = g.ascii ? "." : "╮";
      const std::string bottomRight = g.ascii ? "'" : "╯";
      const std::string end = top ? topRight : bottom ? bottomRight : side;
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

// A Latin-1 locale made for the test in `dir`, which the C library finds
// through LOCPATH: the env(1) assignments that select it, or empty when
// localedef cannot make one here (`why` says what happened).
std::string latin1Locale(const std::string& dir, std::string& why) {
  const std::string name = "en_US.ISO-8859-1";
  std::string output;
  // localedef fails on warnings about the source it still compiles; the
  // locale is checked below.
  (void)testservers::runCommand({"localedef", "-i", "en_US", "-f", "ISO-8859-1", dir + "/" + name},
                                &output);
  std::string charmap;
  const base::Status shown = testservers::runCommand(
      {"env", "LOCPATH=" + dir, "LC_ALL=" + name, "locale", "charmap"}, &charmap);
  if (!shown.ok() || charmap != "ISO-8859-1\n") {
    why = "localedef could not make a Latin-1 locale: " + output + charmap;
    return "";
  }
  return "LOCPATH=" + shellQuote(dir) + " LC_ALL=" + name;
}

// A pass over names that are not ASCII in a locale other than UTF-8 (LANG=C,
// POSIX, Latin-1): an 8-bit terminal takes the bytes 0x80–0x9F of UTF-8 for
// C1 controls ("█" would set a tab stop in almost every column), so not one
// byte above 0x7F may reach it, from the frames, the names or the summary.
// The frame keeps its geometry in ASCII at 80, 120 and 180 columns.
void expectAsciiTerminal(const std::string& locale) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/B\u00FCcher/\u00E9t\u00E9.gcode", pattern(3000, 1));
  putFile(served.path() + "/B\u00FCcher/kaputt-\u00E9.3mf", pattern(2000, 2));
  putFile(served.path() + "/\u65E5\u672C/\U0001F600 gro\u00DF.bin", pattern(300000, 3));
  const std::string release = local.path() + "/release";
  auto server = startSim(served.path(), {"--fail-retr", "/B\u00FCcher/kaputt-\u00E9.3mf",
                                         "--hold-retr", release});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/ausgabe-\u00FC";
  Launch launch;
  launch.width = 80;
  launch.height = 30;
  launch.locale = locale;
  TempDir files = tempDir("nf-bytes");
  launch.recordFile = files.path() + "/terminal.bytes";
  DashboardRun run(*server, out, launch);
  ASSERT_TRUE(run.tmux->waitForScreen("/B\\xc3\\xbccher/")) << run.tmux->screen();
  for (const Geometry& g : {Geometry{80, 30, 80, 27, true, true, true},
                            Geometry{120, 36, 120, 32, true, true, true},
                            Geometry{180, 40, 180, 32, true, true, true}}) {
    run.tmux->resize(g.width, g.height);
    expectGeometry(*run.tmux, g);
  }
  putFile(release, "");
  run.expectEndedCleanly();
  EXPECT_EQ(run.exitStatus(), 3);
  EXPECT_NE(run.tmux->screen().find("ausgabe-\\xc3\\xbc"), std::string::npos)
      << run.tmux->screen();
  // The recording lags behind the pane a little.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (readFile(launch.recordFile).find("Zielordner") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const std::string bytes = readFile(launch.recordFile);
  EXPECT_NE(bytes.substr(0, 64).find("\x1b[?1049h"), std::string::npos) << "recorded from the start";
  EXPECT_NE(bytes.find("Zielordner"), std::string::npos) << "recorded to the end";
  EXPECT_NE(bytes.find("ausgabe-\\xc3\\xbc"), std::string::npos);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80)
        << "at " << i << ": " << bytes.substr(i > 40 ? i - 40 : 0, 80);
  }
  EXPECT_EQ(treeOf(out).size(), treeOf(served.path()).size() - 1) << "all but the failed file";
}

TEST(Dashboard, OutsideUtf8TheTerminalGetsAsciiAlone) {
  for (const char* locale : {"LC_ALL=C", "LC_ALL=POSIX"}) {
    SCOPED_TRACE(locale);
    expectAsciiTerminal(locale);
  }
}

TEST(Dashboard, InALatin1LocaleTheTerminalGetsAsciiAlone) {
  TempDir locales = tempDir("nf-locales");
  std::string why;
  const std::string locale = latin1Locale(locales.path(), why);
  if (locale.empty()) GTEST_SKIP() << why;
  expectAsciiTerminal(locale);
}

}  // namespace
}  // namespace nozzlefetch::integration
