/*
 * Draws models to text and checks whole screens and single rows. A fixture fixes colours, time
 * zone and clock; tests then bring the model into a state through events or by setting its fields,
 * and read View or one of the row methods. Full screens are held against golden files or measured
 * line by line, while single rows are compared with exact text, usually at 116 columns, the
 * content width of a 120-column window. Colours are off unless a test installs its own guard,
 * because escape sequences would get in the way of comparing text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "draw/draw_test_support.h"
#include "test_support.h"
#include "tui/draw/color.h"
#include "tui/draw/palette.h"
#include "tui/draw/primitives.h"
#include "tui/draw/width.h"
#include "tui/model.h"

#ifndef NOZZLEFETCH_TUI_GOLDEN_DIR
#error "NOZZLEFETCH_TUI_GOLDEN_DIR must name the folder of the golden screens"
#endif

namespace nozzlefetch::tui {
namespace {

using downloader::Event;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;
using testing::splitLines;

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

/// ESC as the two characters "\e", so a coloured golden file stays readable.
std::string showEscapes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

/// Compares with tests/tui/golden/<name>; NOZZLEFETCH_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& screen) {
  const std::string path = std::string(NOZZLEFETCH_TUI_GOLDEN_DIR) + "/" + name;
  // The screen ends without a newline, so one is added to finish the file's last line.
  const std::string text = showEscapes(screen) + "\n";
  // Any value that starts with 1 rewrites the file and skips the comparison, so this check then
  // passes whatever the screen shows.
  if (const char* update = std::getenv("NOZZLEFETCH_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << name << " differs; got:\n" << text;
}

/// Where `text` holds a byte above 0x7F, with what follows it; "" when nowhere.
std::string firstByteAbove7F(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // char may be signed, and then "\xc3" would compare as a negative number; the cast makes it
    // 195.
    if (static_cast<unsigned char>(text[i]) > 0x7F) {
      return "at " + std::to_string(i) + ": " + std::string(text.substr(i, 24));
    }
  }
  return "";
}

/// The SGR sequence that opens `color` as a 24-bit foreground.
std::string foregroundSequence(std::string_view color) {
  return "\x1b[" + sgrParameters(ColorProfile::TrueColor, Color::parse(color), std::nullopt) + "m";
}

/// Full blocks drawn right after the first opening of `color` in `line`.
int blocksIn(const std::string& line, std::string_view color) {
  const std::string open = foregroundSequence(color);
  const std::size_t at = line.find(open);
  if (at == std::string::npos) return 0;
  int count = 0;
  const std::string block = "█";
  // pos moves only past a match, so it never goes beyond the end of the line; comparing at the end
  // itself finds no block and stops the loop.
  for (std::size_t pos = at + open.size(); line.compare(pos, block.size(), block) == 0;
       pos += block.size()) {
    ++count;
  }
  return count;
}

// Starts each test without colours, in UTC and with a model at the fixed base time, so that
// colours and local times do not depend on the machine. The guards put the process-wide settings
// back when the test ends.
class ViewTest : public ::testing::Test {
 protected:
  testing::ProfileGuard profile_{ColorProfile::NoColor};
  testing::TimeZoneGuard zone_{"UTC0"};
  // Must stand before the model, which keeps a reference to it.
  FakeClock clock_;
  model m_ = testing::testModel(clock_);

  /// Moves the clock to `offset` after the start and applies `event` then.
  void at(milliseconds offset, Event event) {
    clock_.now = testing::baseTime().plus(offset);
    event.Time = clock_.now;
    m_.applyEvent(event);
  }

  /// A pass in mid-run: scanned, three files finished, the fourth in transfer.
  void midRun() {
    m_ = testing::testModel(clock_, {"v1.0.0", "192.168.1.50:990", "user", ""});
    constexpr uint64_t kMiB = 1024 * 1024;
    at(milliseconds(200), {.Kind = "status", .Message = "Connected"});
    at(milliseconds(300), {.Kind = "list_start", .Message = "Listing /", .Path = "/"});
    at(milliseconds(500), {.Kind = "list_start", .Message = "Listing /cache", .Path = "/cache",
                           .Directories = 2});
    at(milliseconds(900), {.Kind = "list_start", .Message = "Listing /timelapse",
                           .Path = "/timelapse", .Directories = 2});
    at(milliseconds(1200), {.Kind = "scan_done", .Message = "Scan complete", .FilesFound = 12,
                            .Directories = 2, .TotalBytes = 40 * kMiB});
    at(milliseconds(1300), {.Kind = "file_start", .Path = "/cache/plate_1.gcode",
                            .TotalBytes = 40 * kMiB, .CurrentTotal = kMiB});
    at(milliseconds(2300), {.Kind = "file_done", .Message = "Downloaded",
                            .Path = "/cache/plate_1.gcode", .FilesFound = 12, .Directories = 2,
                            .Downloaded = 1, .TotalBytes = 40 * kMiB, .DoneBytes = kMiB});
    // The skipped file's bytes count as done: its 8 MiB take DoneBytes from 1 to 9 MiB, while the
    // failed file below adds nothing.
    at(milliseconds(2400), {.Kind = "file_skipped", .Message = "Skipped same size",
                            .Path = "/timelapse/video_1.mp4", .FilesFound = 12, .Directories = 2,
                            .Downloaded = 1, .Skipped = 1, .TotalBytes = 40 * kMiB,
                            .DoneBytes = 9 * kMiB});
    at(milliseconds(2600), {.Kind = "file_failed",
                            .Message = "open remote file: 550 Permission denied",
                            .Path = "/cache/locked.3mf", .FilesFound = 12, .Directories = 2,
                            .Downloaded = 1, .Skipped = 1, .Failed = 1, .TotalBytes = 40 * kMiB,
                            .DoneBytes = 9 * kMiB});
    at(milliseconds(5000), {.Kind = "file_start", .Path = "/timelapse/video_2.mp4",
                            .TotalBytes = 40 * kMiB, .DoneBytes = 9 * kMiB,
                            .CurrentTotal = 4 * kMiB});
    // The 9 MiB done before plus 1 MiB of this file make 10; the next event, half a second later,
    // has 9 + 2 = 11.
    at(milliseconds(5100), {.Kind = "file_progress", .Path = "/timelapse/video_2.mp4",
                            .TotalBytes = 40 * kMiB, .DoneBytes = 10 * kMiB,
                            .CurrentBytes = kMiB, .CurrentTotal = 4 * kMiB});
    at(milliseconds(5600), {.Kind = "file_progress", .Path = "/timelapse/video_2.mp4",
                            .TotalBytes = 40 * kMiB, .DoneBytes = 11 * kMiB,
                            .CurrentBytes = 2 * kMiB, .CurrentTotal = 4 * kMiB});
    // Elapsed time is taken from this field, so the screen stands at 6 s and not at the last
    // event's 5.6 s.
    m_.now = testing::baseTime().plus(seconds(6));  // a tick
  }
};

TEST_F(ViewTest, ScreenSizes) {
  struct Case {
    int width, height;
    int W, D, h;
  };
  // W is the window width held between 80 and 180, D is W less a border and a blank on each side,
  // and h is the number of rows between the panels' top and bottom borders, from 8 to 14. A window
  // of 250x60 gives 180, 176 and 14; one of 60x20 still gives 80, 76 and 8.
  const std::vector<Case> cases = {
      {60, 20, 80, 76, 8},     {80, 24, 80, 76, 8},      {100, 30, 100, 96, 9},
      {120, 36, 120, 116, 14}, {250, 60, 180, 176, 14},  {180, 10, 180, 176, 8},
  };
  // The frame's glyphs in each charset: the same shapes, the same widths.
  struct Glyphs {
    Charset charset;
    std::string horizontal, vertical, topLeft, topRight, bottomLeft, bottomRight;
    std::string panelTop, panelBottom;
  };
  const Glyphs charsets[] = {
      {Charset::Utf8, "─", "│", "╭", "╮", "╰", "╯", "┌", "└"},
      {Charset::Ascii, "-", "|", ".", ".", "'", "'", "+", "+"},
  };
  midRun();
  for (const Glyphs& g : charsets) {
    testing::ScopedCharset scoped(g.charset);
    for (ColorProfile profile : {ColorProfile::NoColor, ColorProfile::TrueColor}) {
      testing::ProfileGuard guard(profile);
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.width) + "x" + ::testing::PrintToString(c.height) +
                     (profile == ColorProfile::NoColor ? " plain" : " colour") +
                     (g.charset == Charset::Ascii ? " ascii" : " utf-8"));
        m_.width = c.width;
        m_.height = c.height;
        const std::string screen = m_.View();
        if (g.charset == Charset::Ascii) {
          EXPECT_EQ(firstByteAbove7F(screen), "");
        }
        const std::vector<std::string> lines = splitLines(screen);
        // Eighteen rows are there whatever the height: with h = 8 the screen has 26 rows, with h =
        // 14 it has 32.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.h + 18));
        for (const std::string& line : lines) EXPECT_EQ(displayWidth(line), c.W) << line;
        // The checks below count bytes from the ends of the line, and colour sequences would shift
        // them.
        if (profile != ColorProfile::NoColor) continue;
        EXPECT_EQ(lines.front(), g.topLeft + repeat(g.horizontal, c.W - 2) + g.topRight);
        EXPECT_EQ(lines.back(), g.bottomLeft + repeat(g.horizontal, c.W - 2) + g.bottomRight);
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
          const std::string& line = lines[i];
          // Counted in bytes: "│" takes three in UTF-8, so the border and its blank are 4 bytes
          // there and 2 in ASCII.
          const std::size_t edge = g.vertical.size() + 1;
          ASSERT_EQ(line.rfind(g.vertical + " ", 0), 0u) << line;
          ASSERT_EQ(line.substr(line.size() - edge), " " + g.vertical) << line;
          EXPECT_EQ(displayWidth(line.substr(edge, line.size() - 2 * edge)), c.D) << line;
        }
        // The panels' borders sit where the content width puts them.
        EXPECT_EQ(lines[13].rfind(g.vertical + " " + g.panelTop, 0), 0u) << lines[13];
        // The panels open on row 13 and hold h rows, so they close on row h + 14: row 22 for h =
        // 8.
        EXPECT_EQ(lines[static_cast<std::size_t>(c.h) + 14].rfind(g.vertical + " " + g.panelBottom, 0), 0u);
      }
    }
  }
}

// Outside UTF-8 names, replies and the user's own texts reach the screen as
// ASCII, and every row keeps the screen's width.
TEST_F(ViewTest, AsciiScreenShowsNonAsciiNamesByTheirBytes) {
  testing::ScopedCharset ascii(Charset::Ascii);
  m_ = testing::testModel(clock_, {"v1.0.0", "drucker-k\u00FCche:990", "j\u00F6rg", ""});
  const std::string name = "/B\u00FCcher/\u65E5\u672C \u00E9t\u00E9 \U0001F600.gcode";
  m_.applyEvent({.Kind = "list_start", .Message = "Listing /B\u00FCcher", .Path = "/B\u00FCcher"});
  m_.applyEvent({.Kind = "file_failed", .Message = "550 Zugriff verweigert: \u00E9t\u00E9",
                 .Path = "/B\u00FCcher/\u00E9t\u00E9.3mf", .Failed = 1});
  m_.applyEvent({.Kind = "file_start", .Path = name, .CurrentTotal = 10});
  for (ColorProfile profile : {ColorProfile::NoColor, ColorProfile::TrueColor}) {
    testing::ProfileGuard guard(profile);
    for (const int width : {80, 120, 180}) {
      SCOPED_TRACE(width);
      m_.width = width;
      m_.height = 36;
      const std::string screen = m_.View();
      EXPECT_EQ(firstByteAbove7F(screen), "");
      for (const std::string& line : splitLines(screen)) EXPECT_EQ(displayWidth(line), width);
      // Each byte becomes four characters, so the two-byte ü takes eight columns. A double
      // backslash in these literals is a single one on the screen.
      EXPECT_NE(screen.find("/B\\xc3\\xbccher/\\xe6\\x97\\xa5"), std::string::npos) << screen;
      EXPECT_NE(screen.find("drucker-k\\xc3\\xbcche:990"), std::string::npos) << screen;
    }
  }
}

TEST_F(ViewTest, GoldenMidRunPlain) {
  midRun();
  // No size is set, so this is drawn at the size a new model starts with.
  expectGolden("mid_run_120x36.txt", m_.View());
}

TEST_F(ViewTest, GoldenMidRunColour) {
  testing::ProfileGuard colour(ColorProfile::TrueColor);
  midRun();
  m_.width = 80;
  m_.height = 24;
  expectGolden("mid_run_80x24_truecolor.txt", m_.View());
}

TEST_F(ViewTest, StatusRow) {
  struct Case {
    std::string name;
    int32_t downloaded, skipped, failed, filesFound;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mixed", 3, 1, 1, 10,
       "STATUS:  Connected   |   FILES:  5/10 (50%)   |   DOWNLOADED: 3   |   SKIPPED: 1   |   "
       "FAILED: 1"},
      {"nothing yet", 0, 0, 0, 0,
       "STATUS:  Connected   |   FILES:  0/0 (0%)   |   DOWNLOADED: 0   |   SKIPPED: 0   |   "
       "FAILED: 0"},
      {"more processed than found", 4, 0, 0, 0,
       "STATUS:  Connected   |   FILES:  4/0 (100%)   |   DOWNLOADED: 4   |   SKIPPED: 0   |   "
       "FAILED: 0"},
  };
  // Processed files are downloaded, skipped and failed together: 3 + 1 + 1 = 5 of 10 is 50%. With
  // none found there is nothing to divide by, so the share is 0% before any file is processed and
  // 100% after.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.downloaded = c.downloaded;
    m_.skipped = c.skipped;
    m_.failed = c.failed;
    m_.filesFound = c.filesFound;
    EXPECT_EQ(m_.statusRow(116), c.want);
    // The text is plain ASCII, so 20 bytes are 20 columns: the cut falls two blanks after
    // "Connected".
    EXPECT_EQ(m_.statusRow(20), c.want.substr(0, 20)) << "cut, never wrapped";
  }
}

TEST_F(ViewTest, StatusWordColour) {
  testing::ProfileGuard colour(ColorProfile::TrueColor);
  struct Case {
    std::string status;
    std::string_view color;
  };
  const std::vector<Case> cases = {{"Downloading", okColor}, {"Complete", okColor},
                                   {"Connected", okColor},   {"Cancelling", errColor},
                                   {"Failed", errColor},     {"Scanning", accentColor}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m_.status = c.status;
    const std::string row = m_.statusRow(116);
    EXPECT_NE(row.find(foregroundSequence(c.color) + c.status), std::string::npos) << row;
  }
}

TEST_F(ViewTest, TotalProgressBar) {
  struct Case {
    uint64_t done, total;
    int filled;
    std::string label;
  };
  // D = 116: the bar is 109 columns.
  const std::vector<Case> cases = {{0, 0, 0, "0%"},      {0, 200, 0, "0%"},
                                   {1, 200, 1, "1%"},    {100, 200, 55, "50%"},
                                   {200, 200, 109, "100%"}, {250, 200, 109, "100%"}};
  // Shares are rounded and stop at full: 100 of 200 is 54.5 columns, drawn as 55, and 1 of 200 is
  // 0.5%, shown as 1%. 250 of 200 stays at 109 columns and 100%.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.done) + "/" + ::testing::PrintToString(c.total));
    m_.doneBytes = c.done;
    m_.totalBytes = c.total;
    const std::vector<std::string> plain = splitLines(m_.totalProgress(116));
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0], "TOTAL PROGRESS");
    // Without colours the empty part is a lighter glyph, so the bar reads right.
    EXPECT_EQ(plain[1], repeat("█", c.filled) + repeat("░", 109 - c.filled) + "  " + c.label);

    // Lives until the end of this pass through the loop, so the next case draws its plain bar
    // without colours again.
    testing::ProfileGuard colour(ColorProfile::TrueColor);
    const std::vector<std::string> coloured = splitLines(m_.totalProgress(116));
    EXPECT_EQ(blocksIn(coloured[1], okColor), c.filled);
    // In colour the empty part is made of full blocks too, and only the colour tells the two parts
    // apart.
    EXPECT_EQ(blocksIn(coloured[1], mutedColor), 109 - c.filled);
  }
}

TEST_F(ViewTest, TotalProgressFigures) {
  m_.doneBytes = 4 * 1024 * 1024;
  m_.totalBytes = 10 * 1024 * 1024;
  // 4 MB in 4 s is 1 MB/s, and the 6 MB left then take 6 s.
  m_.now = m_.start.plus(seconds(4));
  // Columns of 18, 9 and 13 over 116: gaps of 38.
  EXPECT_EQ(splitLines(m_.totalProgress(116))[2],
            "4.00 MB / 10.00 MB" + std::string(38, ' ') + "1.00 MB/s" + std::string(38, ' ') +
                "ETA: 00:00:06");
}

TEST_F(ViewTest, WaitingForFirstFile) {
  const std::vector<std::string> lines = splitLines(m_.currentFile(116));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "CURRENT FILE");
  EXPECT_EQ(lines[1], "waiting for first file...");
  // Columns of 82, 9 and 5 over 116: gaps of 10.
  EXPECT_EQ(lines[2], repeat("░", 78) + "  0%" + std::string(10, ' ') + "0 B / 0 B" +
                          std::string(10, ' ') + "0 B/s");

  testing::ProfileGuard colour(ColorProfile::TrueColor);
  const std::string bar = splitLines(m_.currentFile(116))[2];
  EXPECT_EQ(blocksIn(bar, accentColor), 0);
  EXPECT_EQ(blocksIn(bar, mutedColor), 78);
}

TEST_F(ViewTest, CurrentFileProgress) {
  m_.currentPath = "/cache/model.bin";
  m_.currentBytes = 1;
  m_.currentTotal = 200;
  // 1536.7 / 1024 is about 1.5007, shown with two decimals as 1.50.
  m_.currentSpeed = 1536.7;
  const std::vector<std::string> lines = splitLines(m_.currentFile(116));
  EXPECT_EQ(lines[1], "/cache/model.bin") << "the full path, leading slash included";
  EXPECT_EQ(lines[2].substr(lines[2].size() - 9), "1.50 KB/s");
  EXPECT_NE(lines[2].find("  1%"), std::string::npos) << lines[2];
}

TEST_F(ViewTest, LongRemotePathIsTruncated) {
  m_.currentPath = "/" + repeat("d", 300);
  for (int D : {76, 176}) {
    SCOPED_TRACE(D);
    // The three dots count towards the width: at 76 columns the path keeps 73 characters.
    EXPECT_EQ(splitLines(m_.currentFile(D))[1],
              m_.currentPath.substr(0, static_cast<std::size_t>(D - 3)) + "...");
  }
}

TEST_F(ViewTest, Header) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;
  };
  // Four columns over 116; the remainder of the gap division stays on the right.
  const std::vector<Case> cases = {
      {"defaults and empty address", {"", "", "", ""},
       "nozzlefetch v1.0.0" + std::string(23, ' ') + "FTPS (Implicit TLS)" + std::string(46, ' ') +
           "00:00:07"},
      {"version shown as given", {"2.0", "10.0.0.5:990", "", "FTP"},
       "nozzlefetch 2.0" + std::string(26, ' ') + "FTP" + std::string(26, ' ') + "10.0.0.5:990" +
           std::string(26, ' ') + "00:00:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.cfg = c.cfg;
    m_.now = m_.start.plus(milliseconds(7400));
    // An empty version or protocol gets its default, but an empty address stays empty and still
    // has a gap on each side. In the first case the texts take 18 + 19 + 0 + 8 = 45 columns, the
    // other 71 make three gaps of 23, and so 46 blanks stand before the time. The 2 columns left
    // over are not written out.
    EXPECT_EQ(m_.header(116), c.want);
  }
}

TEST_F(ViewTest, Footer) {
  EXPECT_EQ(m_.footer(116),
            "[P] Pause     [R] Retry Failed     [L] Log     [O] Options     [Q] Quit");
  EXPECT_EQ(m_.footer(10), "[P] Pause ");
}

TEST_F(ViewTest, HostileServerTextNeverReachesTheScreenRaw) {
  // Holds sequences that set the window title, clear the screen and move the cursor, and the
  // one-character form of ESC [, once as UTF-8 and once as a bare byte. The literal is split after
  // each \x9b because the digits behind it would otherwise be read as part of the escape.
  const std::string hostile = "/x\x1b]0;owned\x07\x1b[2J\x1b[H\xc2\x9b" "31m\x9b" "1A.bin";
  m_.applyEvent({.Kind = "list_start", .Path = hostile});
  m_.applyEvent({.Kind = "file_start", .Path = hostile, .CurrentTotal = 10});
  m_.applyEvent({.Kind = "file_failed", .Message = "550 \x1b[31mno\x07", .Path = hostile});
  m_.applyEvent({.Kind = "status", .Message = "\x1b[2J"});

  for (ColorProfile profile : {ColorProfile::NoColor, ColorProfile::TrueColor}) {
    SCOPED_TRACE(profile == ColorProfile::NoColor ? "plain" : "colour");
    testing::ProfileGuard guard(profile);
    const std::string screen = m_.View();
    EXPECT_EQ(screen.find('\x07'), std::string::npos);
    EXPECT_EQ(screen.find("\xc2\x9b"), std::string::npos);
    // Rules out the byte even inside other characters: a frame glyph such as "┛", whose UTF-8 form
    // ends in it, would fail here.
    EXPECT_EQ(screen.find('\x9b'), std::string::npos);
    EXPECT_EQ(screen.find("\x1b]"), std::string::npos);
    EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(screen.find("\x1b[H"), std::string::npos);
    EXPECT_NE(screen.find("\\x1b]0;owned\\x07"), std::string::npos) << "shown visibly instead";
    // Every escape left is one of the styling layer's colour sequences.
    for (std::size_t pos = screen.find('\x1b'); pos != std::string::npos;
         pos = screen.find('\x1b', pos + 1)) {
      // Skips ESC and [, then the digits and semicolons; the first other character has to be the m
      // that ends a colour sequence.
      const std::size_t end = screen.find_first_not_of("0123456789;", pos + 2);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(screen.compare(pos, 2, "\x1b["), 0);
      EXPECT_EQ(screen[end], 'm') << showEscapes(screen.substr(pos, end + 1 - pos));
    }
    if (profile == ColorProfile::NoColor) {
      EXPECT_EQ(screen.find('\x1b'), std::string::npos);
    }
  }
}

// Names of about 100 KB built from clusters that are wider than their first
// code point, or from one endless cluster: every row stays exactly W columns
// and the screen stays small.
TEST_F(ViewTest, HugeHostileNamesKeepEveryRowTheScreenWidth) {
  // The counts follow from the size of each piece: three Hangul letters of 3 bytes make 9, and
  // 11000 of them 99000 bytes. A changed piece may need a new count to stay above the 90000
  // checked below.
  const std::string hostile[] = {
      "/" + repeat("\u0600W", 34000),
      "/a" + repeat("\u0301", 50000),
      "/" + repeat("\u1112\u1161\u11AB", 11000),
      "/" + repeat("\u0915\u093F", 17000),
      "/" + repeat("\u6587\U0001F468\u200D\U0001F469\u2764\uFE0F\U0001F1E9\U0001F1EA", 3600),
      "/" + repeat("x\x1b[31m\u200F\xff\u6587", 12000),
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name.substr(0, 16));
    ASSERT_GE(name.size(), 90000u);
    m_ = testing::testModel(clock_);
    m_.applyEvent({.Kind = "file_start", .Path = name, .CurrentTotal = 10});
    for (std::size_t i = 0; i < 12; ++i) {  // more than the log panel shows
      const char* kinds[] = {"list_start", "file_done", "file_skipped", "file_failed"};
      m_.applyEvent({.Kind = kinds[i % 4], .Message = "550 " + name, .Path = name});
    }
    for (ColorProfile profile : {ColorProfile::NoColor, ColorProfile::TrueColor}) {
      testing::ProfileGuard guard(profile);
      // 81 leaves an odd content width, which two-column characters cannot fill by themselves.
      for (const int width : {80, 81, 180}) {
        SCOPED_TRACE(width);
        m_.width = width;
        m_.height = 40;
        const std::string screen = m_.View();
        // Each name alone is longer than the 65536 bytes allowed here, so a screen that carried
        // one whole would fail.
        EXPECT_LT(screen.size(), 64u * 1024);
        const std::vector<std::string> lines = splitLines(screen);
        ASSERT_EQ(lines.size(), 32u);
        for (const std::string& line : lines) EXPECT_EQ(displayWidth(line), width);
      }
    }
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
