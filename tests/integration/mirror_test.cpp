// The real program against real servers on loopback: the simulated printer
// (with its fault switches), vsftpd and proftpd.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "servers/certificates.h"
#include "servers/process.h"
#include "servers/test_server.h"
#include "tool_process.h"
#include "tree.h"

extern char** environ;

namespace nozzlefetch::integration {
namespace {

namespace fs = std::filesystem;
using testservers::SimPrinterOptions;
using testservers::TempDir;
using testservers::TestServer;

std::string summary(int found, int downloaded, int skipped, int failed, const std::string& dir) {
  return "Summary:\n  Dateien gefunden: " + std::to_string(found) +
         "\n  Heruntergeladen:   " + std::to_string(downloaded) +
         "\n  Uebersprungen:     " + std::to_string(skipped) +
         "\n  Fehlgeschlagen:    " + std::to_string(failed) + "\n  Zielordner:        " + dir +
         "\n";
}

// Standard error as lines, each without its "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

bool hasLogLine(const std::string& err, const std::string& prefix) {
  for (const std::string& line : logLines(err)) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A printer-like tree: nested folders, an empty one, a 0-byte file, files
// across several read chunks, names with spaces and UTF-8, and a file that is
// listed beside its own "NAME.part".
void makeServedTree(const std::string& root) {
  putFile(root + "/model.gcode", pattern(1024 * 1024 + 7, 1));
  putFile(root + "/zero.bin", "");
  putFile(root + "/cache/plate 1 ü.gcode", pattern(70000, 2));
  putFile(root + "/timelapse/video.mp4", pattern(3 * 1024 * 1024 + 1, 3));
  putFile(root + "/timelapse/video.mp4.part", pattern(5000, 4));
  putFile(root + "/logs/deep/er/run.log", "started\nfinished\n");
  fs::create_directories(root + "/empty");
  fs::create_directories(root + "/logs/empty-too");
}
constexpr int kServedFiles = 6;

class Invocation {
 public:
  explicit Invocation(const TestServer& server) : server_(server) {}
  std::vector<std::string> args(const std::string& out) const {
    return {"--user", server_.user(), "--pw", server_.password(), "--ip", server_.host(),
            "--port", std::to_string(server_.port()), "--insecure-skip-verify", "--notui",
            "--timeout", "20s", "--out", out};
  }
  ToolRun into(const std::string& out) const { return runTool(args(out)); }

 private:
  const TestServer& server_;
};

TempDir tempDir(const char* prefix) {
  auto dir = TempDir::create(prefix);
  if (!dir.ok()) std::abort();
  return std::move(dir).value();
}

std::unique_ptr<TestServer> startSim(const std::string& root, std::vector<std::string> args = {}) {
  SimPrinterOptions options;
  options.args = std::move(args);
  auto server = TestServer::startSimPrinter(root, options);
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  return std::move(server).value();
}

// Full mirror, no-op second run and a changed size, against each server.
using Start = base::Result<std::unique_ptr<TestServer>> (*)(const std::string& root);
struct ServerCase {
  const char* name;
  Start start;
};

void PrintTo(const ServerCase& server, std::ostream* os) { *os << server.name; }

class MirrorEachServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(MirrorEachServer, FullMirrorThenNothingThenTheChangedFile) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeServedTree(served.path());
  auto server = GetParam().start(served.path());
  ASSERT_TRUE(server.ok()) << server.error().message();
  const Invocation run(**server);
  const std::string out = local.path() + "/out";

  ToolRun first = run.into(out);
  EXPECT_EQ(first.exitCode, 0) << first.err << (*server)->errorOutput();
  EXPECT_EQ(first.out, summary(kServedFiles, kServedFiles, 0, 0, out));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(treeOf(out), treeOf(served.path()));

  ToolRun second = run.into(out);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, summary(kServedFiles, 0, kServedFiles, 0, out));

  putFile(served.path() + "/logs/deep/er/run.log", "started\nfinished\nrestarted\n");
  ToolRun third = run.into(out);
  EXPECT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(third.out, summary(kServedFiles, 1, kServedFiles - 1, 0, out));
  EXPECT_EQ(readFile(out + "/logs/deep/er/run.log"), "started\nfinished\nrestarted\n");
  EXPECT_EQ(treeOf(out), treeOf(served.path()));
}

const ServerCase kEachServer[] = {
    {"simprinter", [](const std::string& root) { return TestServer::startSimPrinter(root); }},
    {"vsftpd", [](const std::string& root) { return TestServer::startVsftpd(root); }},
    {"proftpd", [](const std::string& root) { return TestServer::startProftpd(root); }},
    {"embedded", [](const std::string& root) { return TestServer::startEmbedded(root); }},
};

std::string serverName(const ::testing::TestParamInfo<ServerCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Servers, MirrorEachServer, ::testing::ValuesIn(kEachServer), serverName);

// A file whose name begins with a line feed splits its listing line (LIST
// and MLSD alike): a warning with the line, a failure and exit code 3, never
// a file gone without a word. A FIFO that the listing shows as one passes
// silently.
class UnreadableLineEachServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(UnreadableLineEachServer, FailsTheRunAndNamesTheFolder) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeServedTree(served.path());
  const auto mirrored = treeOf(served.path());
  putFile(served.path() + "/\nline feed.gcode", "hidden");
  // proftpd's MLSD calls a FIFO type=file: there it is a file that fails.
  if (std::string(GetParam().name) != "proftpd") {
    ASSERT_EQ(::mkfifo((served.path() + "/pipe").c_str(), 0644), 0);
  }
  auto server = GetParam().start(served.path());
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string out = local.path() + "/out";

  ToolRun result = Invocation(**server).into(out);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_EQ(result.out.find("  Fehlgeschlagen:    0\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  Heruntergeladen:   " + std::to_string(kServedFiles) + "\n"),
            std::string::npos)
      << result.out;
  int unreadable = 0;
  for (const std::string& line : logLines(result.err)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("unreadable line in the listing of \"/\": \"", 0), 0u) << line;
    ++unreadable;
  }
  EXPECT_GE(unreadable, 1) << result.err;
  EXPECT_EQ(treeOf(out), mirrored);
}

INSTANTIATE_TEST_SUITE_P(Servers, UnreadableLineEachServer, ::testing::ValuesIn(kEachServer),
                         serverName);

// A size of 2^64 or more fits no size field: that line fails the run, in
// both listing forms; LIST's "total N" and a pipe pass without a word.
TEST(Mirror, SizeBeyondSixtyFourBitsFailsItsLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {"MLSD", {}, "type=file;size=18446744073709551616; huge"},
      {"LIST",
       {"--features", "UTF8", "--extra-entry", "/|raw|0|prw-r--r-- 1 ftp ftp 0 Jan 01 00:00 pipe"},
       "-rw-r--r-- 1 ftp ftp 18446744073709551616 Jan 01 00:00 huge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeServedTree(served.path());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--extra-entry", std::string("/|raw|0|") + c.line});
    auto server = startSim(served.path(), args);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";

    ToolRun result = Invocation(*server).into(out);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(result.out, summary(kServedFiles, kServedFiles, 0, 1, out));
    EXPECT_EQ(logLines(result.err),
              (std::vector<std::string>{
                  std::string("unreadable line in the listing of \"/\": \"") + c.line + "\""}));
    EXPECT_EQ(treeOf(out), treeOf(served.path()));
  }
}

// A file that fails, before its first byte or in the middle of it: the old
// copy stays, no temporary file is left, the rest is mirrored, exit code 3.
TEST(Mirror, OneFailingFileKeepsTheOldCopy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logPrefix;
  };
  const Case cases[] = {
      {"refused", {"--fail-retr", "/timelapse/video.mp4"},
       "download failed for \"/timelapse/video.mp4\": retrieve remote file: 550"},
      {"cut off", {"--drop-data", "/timelapse/video.mp4:1000000"},
       "download failed for \"/timelapse/video.mp4\": "},
      // Both end in 226: only the byte count shows the loss.
      {"cut between records", {"--cut-data", "/timelapse/video.mp4:1000000"},
       "download failed for \"/timelapse/video.mp4\": finish remote transfer: only 1000000 of "
       "3145729 bytes arrived"},
      {"fewer bytes than listed", {"--short", "/timelapse/video.mp4:1"},
       "download failed for \"/timelapse/video.mp4\": finish remote transfer: only 3145728 of "
       "3145729 bytes arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeServedTree(served.path());
    const std::string out = local.path() + "/out";
    putFile(out + "/timelapse/video.mp4", "the old copy");
    auto server = startSim(served.path(), c.args);
    ASSERT_TRUE(server);

    ToolRun result = Invocation(*server).into(out);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(result.out, summary(kServedFiles, kServedFiles - 1, 0, 1, out));
    EXPECT_NE(result.out.find("  Fehlgeschlagen:    1\n"), std::string::npos);
    EXPECT_TRUE(hasLogLine(result.err, c.logPrefix)) << result.err;
    EXPECT_EQ(readFile(out + "/timelapse/video.mp4"), "the old copy");
    EXPECT_FALSE(fs::exists(out + "/timelapse/video.mp4.part.1"));
    EXPECT_EQ(readFile(out + "/timelapse/video.mp4.part"),
              readFile(served.path() + "/timelapse/video.mp4.part"));
    EXPECT_EQ(readFile(out + "/model.gcode"), readFile(served.path() + "/model.gcode"));
  }
}

// The embedded-TLS server's habits, each where it is a choice: the whole tree
// arrives through every one, and a short or cut transfer fails its file only.
TEST(Mirror, EmbeddedServerHabits) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* failure;  // the log line's beginning; none for a clean run
    const char* logged = nullptr;  // in the server's log
  };
  const Case cases[] = {
      {"small records, slow handshakes, small socket buffers",
       {"--record", "1024", "--handshake-delay", "30", "--socket-buffer", "4096"}, nullptr},
      {"4 KiB records, session tickets, LIST only", {"--record", "4096", "--tickets", "--no-mlst"}, nullptr},
      {"no close_notify on data connections", {"--no-close-notify"}, nullptr},
      {"final reply only after our close_notify", {"--await-close-notify"}, nullptr},
      // The passive command sent during the data ends a file there, with
      // close_notify and 226: short, so fetched once more without it. Which
      // file depends on when the command arrives: any after the first.
      {"a command during the data ends it as complete", {"--command-ends-transfer"}, nullptr,
       "# command during the data: "},
      // The data connections then resume the control connection's new session.
      {"renegotiation requested right after login", {"--renegotiate-control"}, nullptr},
      {"fewer bytes than listed", {"--short", "/timelapse/video.mp4:1"},
       "download failed for \"/timelapse/video.mp4\": finish remote transfer: only 3145728 of 3145729 bytes "
       "arrived"},
      {"cut between records", {"--record", "4096", "--cut-data", "/timelapse/video.mp4:1000000"},
       "download failed for \"/timelapse/video.mp4\": finish remote transfer: only 1000000 of 3145729 bytes "
       "arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeServedTree(served.path());
    const std::string out = local.path() + "/out";
    putFile(out + "/timelapse/video.mp4", "the old copy");
    testservers::EmbeddedOptions options;
    options.args = c.args;
    auto server = TestServer::startEmbedded(served.path(), options);
    ASSERT_TRUE(server.ok()) << server.error().message();

    ToolRun result = Invocation(**server).into(out);
    if (c.failure == nullptr) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, summary(kServedFiles, kServedFiles, 0, 0, out));
      EXPECT_EQ(treeOf(out), treeOf(served.path()));
    } else {
      EXPECT_EQ(result.exitCode, 3) << result.err;
      EXPECT_EQ(result.out, summary(kServedFiles, kServedFiles - 1, 0, 1, out));
      EXPECT_TRUE(hasLogLine(result.err, c.failure)) << result.err;
      EXPECT_EQ(readFile(out + "/timelapse/video.mp4"), "the old copy");
      EXPECT_TRUE(partFilesOf(out).size() == 1) << "only the mirrored video.mp4.part";
    }
    if (c.logged != nullptr) {
      EXPECT_NE((*server)->log().find(c.logged), std::string::npos) << (*server)->log();
    }
  }
}

// A transfer that delivers at least the listed size is committed, with or
// without the server's close_notify.
TEST(Mirror, CompleteTransfersAreCommittedWithoutCloseNotifyAndWhenLonger) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t modelExtra;
  };
  const Case cases[] = {
      {"no close_notify", {"--no-close-notify"}, 0},
      {"more than listed", {"--extra", "/model.gcode:100"}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeServedTree(served.path());
    const std::string out = local.path() + "/out";
    putFile(out + "/model.gcode", "the old copy");
    auto server = startSim(served.path(), c.args);
    ASSERT_TRUE(server);

    ToolRun result = Invocation(*server).into(out);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, summary(kServedFiles, kServedFiles, 0, 0, out));
    const std::string model = readFile(out + "/model.gcode");
    EXPECT_EQ(model.size(), 1024 * 1024 + 7 + c.modelExtra);
    EXPECT_EQ(model.substr(0, 1024 * 1024 + 7), readFile(served.path() + "/model.gcode"));
    EXPECT_TRUE(partFilesOf(out).size() == 1) << "only the mirrored video.mp4.part";
  }
}

// A listing whose data ends between two TLS records without close_notify,
// then 226, as when a link drops the flow of a server that had sent it all:
// never taken as the whole folder unless two readings agree. The command log
// shows how often each folder was listed; exit code 0 only with every
// listed file mirrored.
TEST(Mirror, CutListingFailsWhereNoTwoReadingsAgree) {
  const std::string differed =
      "the listing ended without TLS close_notify and differed on each of 3 readings (cut off?)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    int listings;  // of the 9 folders
    std::string logLine;
  };
  const Case cases[] = {
      {"whole listings: each folder once", {}, 0, 9, ""},
      {"cut each time at another place", {"--cut-data", "/many:4000", "--cut-step", "500"}, 3, 11,
       "list failed for \"/many\": " + differed},
      {"cut once", {"--cut-data", "/many:4000", "--cut-times", "1"}, 0, 10, ""},
      {"never close_notify: each folder twice", {"--no-close-notify"}, 0, 18, ""},
      {"never close_notify, cut once",
       {"--no-close-notify", "--cut-data", "/many:4000", "--cut-times", "1"},
       0,
       19,
       ""},
      {"the root cut each time at another place", {"--cut-data", "/:114", "--cut-step", "40"}, 1,
       3, "dump failed: list FTP root: " + differed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeServedTree(served.path());
    for (int i = 0; i < 200; ++i) putFile(served.path() + "/many/f" + std::to_string(1000 + i), "x");
    auto server = startSim(served.path(), c.args);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";

    ToolRun result = Invocation(*server).into(out);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (result.exitCode == 0) {
      EXPECT_EQ(treeOf(out), treeOf(served.path()));
    }
    if (c.logLine.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(hasLogLine(result.err, c.logLine)) << result.err;
    }
    int listings = 0;
    for (const std::string& line : server->commands()) listings += line.rfind("MLSD ", 0) == 0;
    EXPECT_EQ(listings, c.listings);
  }
}

// Servers' habits with close_notify, a listing whose data connection breaks
// inside a TLS record once, and a file that grows while its folder is read:
// each mirrors every file whole, on a fresh mirror and on a rerun over it,
// and each folder costs the listing commands shown.
TEST(Mirror, EveryListingHabitMirrorsEveryFileWhole) {
  const std::vector<std::string> folders = {"/",     "/cache",          "/empty", "/logs",
                                            "/logs/deep", "/logs/deep/er", "/logs/empty-too",
                                            "/many", "/timelapse"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int each;                              // listing commands per folder
    std::map<std::string, int> otherwise;  // folders that cost another count
    std::map<std::string, int> rerun;      // on the rerun, where it differs from those
  };
  const std::vector<std::string> cutRoot = {"--truncate-record", "/:300", "--truncate-times", "1"};
  const std::vector<std::string> cutSub = {"--truncate-record", "/timelapse:100",
                                           "--truncate-times", "1"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> grow = {"--grow", "/timelapse/live.mp4:4096"};
  const Case cases[] = {
      {"close_notify always", {}, 1, {}, {}},
      {"close_notify on file data only", {"--close-notify", "files"}, 2, {}, {}},
      {"close_notify on listings only", {"--close-notify", "listings"}, 1, {}, {}},
      {"close_notify never", {"--close-notify", "never"}, 2, {}, {}},
      {"close_notify but after an empty listing",
       {"--close-notify", "not-after-empty"}, 1, {{"/empty", 2}, {"/logs/empty-too", 2}}, {}},
      {"the root cut inside a record once, then 426", cutRoot, 1, {{"/", 2}}, {{"/", 1}}},
      {"the root cut inside a record once, then 226", with(cutRoot, {"--truncate-reply", "226"}),
       1, {{"/", 2}}, {{"/", 1}}},
      {"a folder cut inside a record once, then 426", cutSub, 1, {{"/timelapse", 2}},
       {{"/timelapse", 1}}},
      {"a folder cut inside a record once, then 226",
       with(cutSub, {"--truncate-reply", "226"}), 1, {{"/timelapse", 2}}, {{"/timelapse", 1}}},
      {"a folder's whole listing answered 426 once", {"--abort-listing", "/cache:1"}, 1,
       {{"/cache", 2}}, {{"/cache", 1}}},
      {"a folder cut once, close_notify never", with(cutSub, {"--close-notify", "never"}), 2,
       {{"/timelapse", 3}}, {{"/timelapse", 2}}},
      {"a file grows while listed, close_notify never", with(grow, {"--close-notify", "never"}),
       2, {}, {}},
      {"a file grows while listed", grow, 1, {}, {}},
      {"a file in / grows while listed, close_notify never",
       {"--grow", "/model.gcode:4096", "--close-notify", "never"}, 2, {}, {}},
      // LIST instead of MLSD.
      {"LIST, close_notify on file data only", {"--features", "UTF8", "--close-notify", "files"},
       2, {}, {}},
      {"LIST, the root cut inside a record once", with(cutRoot, {"--features", "UTF8"}), 1,
       {{"/", 2}}, {{"/", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    makeServedTree(served.path());
    putFile(served.path() + "/timelapse/live.mp4", pattern(10000, 5));
    for (int i = 0; i < 40; ++i) {
      putFile(served.path() + "/many/f" + std::to_string(1000 + i), pattern(100 + i, i));
    }
    auto server = startSim(served.path(), c.args);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    std::size_t seen = 0;
    for (const char* runName : {"fresh mirror", "rerun"}) {
      SCOPED_TRACE(runName);
      const bool rerun = seen > 0;
      ToolRun result = Invocation(*server).into(out);
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(treeOf(out), treeOf(served.path()));
      std::map<std::string, int> listed;
      const std::vector<std::string> commands = server->commands();
      for (std::size_t i = seen; i < commands.size(); ++i) {
        const std::string& line = commands[i];
        if (line.rfind("MLSD ", 0) == 0 || line.rfind("LIST ", 0) == 0) ++listed[line.substr(5)];
      }
      seen = commands.size();
      std::map<std::string, int> want;
      for (const std::string& folder : folders) want[folder] = c.each;
      for (const auto& [folder, count] : c.otherwise) want[folder] = count;
      if (rerun) {
        for (const auto& [folder, count] : c.rerun) want[folder] = count;
      }
      EXPECT_EQ(listed, want);
    }
  }
}

// After the first file our close_notify goes as soon as each data connection
// is open (the simulated printer holds its FIN for it). A server that then
// takes it as the end and sends nothing, cleanly, costs one file a second
// try, without early close_notify from then on: every file whole, exit 0.
TEST(Mirror, ServerThatTakesAnEarlyCloseAsTheEndCostsOneRetry) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeServedTree(served.path());
  auto server = startSim(served.path(), {"--early-close-ends"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";

  ToolRun result = Invocation(*server).into(out);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(treeOf(out), treeOf(served.path()));
  std::map<std::string, int> retrievals;
  for (const std::string& line : server->commands()) {
    if (line.rfind("RETR ", 0) == 0) ++retrievals[line];
  }
  EXPECT_EQ(retrievals.size(), static_cast<std::size_t>(kServedFiles));
  int twice = 0;
  for (const auto& [line, count] : retrievals) twice += count == 2;
  EXPECT_EQ(twice, 1);
  const std::string log = server->log();
  const std::string cut = "# client closed its side first: nothing sent";
  EXPECT_NE(log.find(cut), std::string::npos);
  EXPECT_EQ(log.find(cut), log.rfind(cut));
}

// Two runs started together into one folder: the one that locks it first
// mirrors (its transfers held open until the other has ended), the other ends
// at once without a request for a file or a byte written.
TEST(Mirror, SecondRunIntoTheSameFolderEndsAtOnce) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeServedTree(served.path());
  const std::string gate = local.path() + "/gate";
  auto server = startSim(served.path(), {"--hold-retr", gate});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/out";
  const Invocation run(*server);
  ToolProcess first(run.args(out));
  ToolProcess second(run.args(out));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!first.exited() && !second.exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool firstEnded = first.exited();
  putFile(gate, "");
  ToolRun a = first.wait();
  ToolRun b = second.wait();
  const ToolRun& loser = firstEnded ? a : b;
  const ToolRun& winner = firstEnded ? b : a;

  EXPECT_EQ(loser.exitCode, 1) << loser.err;
  EXPECT_TRUE(hasLogLine(loser.err, "dump failed: output directory \"" + out +
                                        "\" is in use by another run"))
      << loser.err;
  EXPECT_EQ(loser.out, summary(0, 0, 0, 0, out));
  EXPECT_EQ(winner.exitCode, 0) << winner.err;
  EXPECT_EQ(winner.out, summary(kServedFiles, kServedFiles, 0, 0, out));
  EXPECT_EQ(treeOf(out), treeOf(served.path()));
  server->stop();
  std::size_t retrs = 0;
  for (std::size_t at = 0; (at = server->log().find("RETR ", at)) != std::string::npos; ++at) ++retrs;
  EXPECT_EQ(retrs, static_cast<std::size_t>(kServedFiles)) << server->log();
}

TEST(Mirror, UnlistableRootEndsThePassWithAnEmptySummary) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeServedTree(served.path());
  auto server = startSim(served.path(), {"--fail-list", "/"});
  ASSERT_TRUE(server);
  ToolRun result = Invocation(*server).into(local.path() + "/./out//");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, summary(0, 0, 0, 0, local.path() + "/out"));
  EXPECT_TRUE(hasLogLine(result.err, "dump failed: list FTP root: 550")) << result.err;
  EXPECT_TRUE(server->waitForLog("QUIT"));
}

TEST(Mirror, RefusedLoginSendsQuitAndNoSummary) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  auto server = startSim(served.path(), {"--refuse-login"});
  ASSERT_TRUE(server);
  ToolRun result = Invocation(*server).into(local.path() + "/out");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(hasLogLine(result.err, "FTPS login failed for user \"user\": 530")) << result.err;
  EXPECT_EQ(result.err.find(server->password()), std::string::npos);
  EXPECT_TRUE(server->waitForLog("QUIT"));
  EXPECT_FALSE(fs::exists(local.path() + "/out"));
}

// "--user --pw=CODE" takes "--pw=CODE" as the user name: the login failure
// shows it as the option messages would.
TEST(Mirror, UserNameThatSetsThePasswordIsHiddenInTheLoginFailure) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  auto server = startSim(served.path(), {"--refuse-login"});
  ASSERT_TRUE(server);
  for (const std::string assignment : {"--pw=secret", "-pw=secret"}) {
    SCOPED_TRACE(assignment);
    ToolRun result = runTool({"--user", assignment, "--pw", server->password(), "--ip",
                              server->host(), "--port", std::to_string(server->port()),
                              "--insecure-skip-verify", "--notui", "--timeout", "20s", "--out",
                              local.path() + "/out"});
    EXPECT_EQ(result.exitCode, 1);
    const std::string shown = assignment.substr(0, assignment.find('=') + 1) + "***";
    EXPECT_TRUE(hasLogLine(result.err, "FTPS login failed for user \"" + shown + "\": 530"))
        << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
  }
  // The name itself went to the server as given.
  EXPECT_TRUE(server->waitForLog("USER --pw=secret"));
}

// A reader of the summary that has gone away (`| head -0`) does not cut the
// run short: the QUIT still goes out and the exit code is the pass's.
TEST(Mirror, ClosedStandardOutputStillQuits) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  makeServedTree(served.path());
  auto server = startSim(served.path());
  ASSERT_TRUE(server);
  ToolProcess tool(Invocation(*server).args(local.path() + "/out"));
  tool.closeOutput();
  ToolRun result = tool.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(server->waitForLog("QUIT"));
}

// Started with standard descriptors closed, the run's own sockets must not
// take their numbers: a failed file's log line or the summary written there
// would break the control connection, and the next file and the QUIT with it.
TEST(Mirror, ClosedStandardDescriptorsAreNotTheConnection) {
  const struct {
    const char* name;
    const char* redirections;
  } cases[] = {
      {"output and error closed", ">&- 2>&-"},
      {"all three closed", "<&- >&- 2>&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/a.txt", "fails");
    putFile(served.path() + "/b.txt", "arrives");
    auto server = startSim(served.path(), {"--fail-retr", "/a.txt"});
    ASSERT_TRUE(server);
    std::vector<std::string> command{"sh", "-c",
                                     std::string("\"$0\" \"$@\" ") + c.redirections +
                                         "; echo \"exit $?\"",
                                     toolBinary()};
    const std::vector<std::string> args = Invocation(*server).args(local.path() + "/out");
    command.insert(command.end(), args.begin(), args.end());
    std::string output;
    EXPECT_TRUE(testservers::runCommand(command, &output).ok()) << output;
    EXPECT_EQ(output, "exit 3\n");
    EXPECT_EQ(readFile(local.path() + "/out/b.txt"), "arrives");
    EXPECT_TRUE(server->waitForLog("QUIT"));
  }
}

// A standard descriptor closed at start is held with /dev/null for the whole
// run, so no descriptor of the run's own (the connection, the output
// folder's lock, the ".part" file) takes its number meanwhile.
TEST(Mirror, ClosedStandardDescriptorIsHeldWithDevNull) {
#ifdef NOZZLEFETCH_TEST_EMULATED
  GTEST_SKIP() << "under qemu-user through binfmt the kernel hands qemu the program on the lowest "
                  "free descriptor, the closed one, before the program can hold it";
#endif
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/held.bin", pattern(1000, 1));
    const std::string release = local.path() + "/release";
    auto server = startSim(served.path(), {"--hold-retr", release});
    ASSERT_TRUE(server);
    std::vector<std::string> args = Invocation(*server).args(local.path() + "/out");
    args.insert(args.begin(), toolBinary());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (fd == closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
      }
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // The transfer is held: every descriptor of the run is open now.
    EXPECT_TRUE(server->waitForLog("RETR")) << server->log();
    std::error_code ec;
    const fs::path held = fs::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(closed), ec);
    EXPECT_EQ(held, "/dev/null") << ec.message();
    putFile(release, "");
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(local.path() + "/out/held.bin"), pattern(1000, 1));
  }
}

// Nothing listens on a port that was bound and closed again.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Mirror, FailedConnectionEndsWithoutQuitOrSummary) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  {
    SCOPED_TRACE("refused");
    ToolRun result = runTool({"--user", "u", "--pw", "p", "--ip", "127.0.0.1", "--port",
                              std::to_string(closedPort()), "--notui", "--out",
                              local.path() + "/out"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(hasLogLine(result.err, "FTPS connection failed: ")) << result.err;
  }
  {
    SCOPED_TRACE("no greeting");
    auto server = startSim(served.path(), {"--stall-reply", "GREETING"});
    ASSERT_TRUE(server);
    std::vector<std::string> args = Invocation(*server).args(local.path() + "/out");
    args.insert(args.end(), {"--timeout", "1s"});
    ToolRun result = runTool(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(hasLogLine(result.err, "FTPS connection failed: ")) << result.err;
    server->stop();
    EXPECT_EQ(server->log().find("QUIT"), std::string::npos) << server->log();
  }
  EXPECT_FALSE(fs::exists(local.path() + "/out"));
}

// Servers whose replies never end, flood or refuse late: a clear message and
// exit code 1, promptly even without a timeout; a huge timeout just works.
TEST(Mirror, HostileRepliesEndTheRunWithAClearMessage) {
  TempDir served = tempDir("nf-served");
  makeServedTree(served.path());
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    const char* timeout;
    int exitCode;
    const char* logPrefix;  // empty: no log line at all
  };
  const Case cases[] = {
      {"120 replies for ever", {"--endless-120"}, "20s", 1,
       "FTPS connection failed: more than 8 preliminary replies without a final reply"},
      {"FEAT reply trickled without end", {"--trickle-reply", "FEAT"}, "1s", 1,
       "FTPS login failed for user \"user\": waiting for server reply timed out after 1s"},
      {"a flood of preliminary replies", {"--preliminary-flood", "100000"}, "20s", 1,
       "dump failed: list FTP root: more than 8 preliminary replies without a final reply"},
      {"425 after the 150 and no timeout", {"--refuse-data-after-1xx"}, "0s", 1,
       "dump failed: list FTP root: 425 Failed to establish connection."},
      {"a timeout beyond the clock's range", {}, "2562047h", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local = tempDir("nf-local");
    auto server = startSim(served.path(), c.serverArgs);
    ASSERT_TRUE(server);
    std::vector<std::string> args = Invocation(*server).args(local.path() + "/out");
    args.insert(args.end(), {"--timeout", c.timeout});
    ToolProcess tool(args);
    ToolRun result = tool.wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (*c.logPrefix == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(treeOf(local.path() + "/out"), treeOf(served.path()));
    } else {
      EXPECT_TRUE(hasLogLine(result.err, c.logPrefix)) << result.err;
    }
  }
}

// Commands sent ahead of a reply: a server that drops or refuses them costs
// the optimisation, never a file.
TEST(Mirror, ServersThatMishandleEarlyCommandsStillGetAWholeCopy) {
  TempDir served = tempDir("nf-served");
  makeServedTree(served.path());
  const std::vector<std::string> cases[] = {
      {"--drop-early", "ALL", "--final-delay", "20"},
      {"--drop-early", "EPSV", "--final-delay", "20"},
      {"--refuse-early", "EPSV", "--final-delay", "20"},
      {"--early-first", "--refuse-early", "EPSV", "--final-delay", "20"},
      {"--close-early-listener", "--final-delay", "20"},
  };
  for (const auto& serverArgs : cases) {
    SCOPED_TRACE(serverArgs[0] + " " + serverArgs[1]);
    TempDir local = tempDir("nf-local");
    auto server = startSim(served.path(), serverArgs);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    ToolRun result = Invocation(*server).into(out);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(treeOf(out), treeOf(served.path()));
  }
}

TEST(Mirror, HostileNamesStayInsideAndLinksAreSkipped) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/plain.txt", "plain");
  ASSERT_EQ(::symlink("/etc/passwd", (served.path() + "/passwd-link").c_str()), 0);
  auto server = startSim(served.path(),
                         {"--hostile", "--extra-entry", "/|dir|0|..\\\\..\\\\up",
                          "--extra-entry", "/|file|4|sub\\\\..\\\\..\\\\x"});
  ASSERT_TRUE(server);
  const std::string out = local.path() + "/inner/out";
  ToolRun result = Invocation(*server).into(out);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  for (const char* line :
       {"skipping unsupported FTP entry \"/passwd-link\" with type link",
        "invalid remote path in \"/\"/\"a\\\\b\": entry name must be a relative FTP path segment",
        "invalid remote path in \"/\"/\"..\\\\..\\\\up\": entry name must be a relative FTP path "
        "segment"}) {
    EXPECT_TRUE(hasLogLine(result.err, line)) << line << "\n" << result.err;
  }
  // Server text reaches the terminal only quoted: no control bytes but line ends.
  for (char c : result.err) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    if (c != '\n' && static_cast<unsigned char>(c) < 0x20) break;
  }
  // Nothing beside the output folder, nothing outside the served names.
  EXPECT_EQ(treeOf(local.path()).count("/inner/out"), 1u);
  for (const auto& [rel, what] : treeOf(local.path())) {
    EXPECT_TRUE(rel == "/inner" || rel.rfind("/inner/out", 0) == 0) << rel;
  }
  EXPECT_EQ(readFile(out + "/plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(out + "/passwd-link"));
}

// Links to the folder above, listed as folders. With the server's unique
// fact they are skipped like links; without it (MLSD that follows links, or
// a DOS listing, which has no form for a link) each is listed once, repeats
// the listing above it and fails.
TEST(Mirror, FolderLinkLoopIsBounded) {
  const auto repeated = [](const char* path) {
    return "not walking \"" + std::string(path) +
           "\": same listing as \"/\" above it (a folder link?)";
  };
  const std::vector<std::string> dosList = {"--dos-list", "--features", "UTF8"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> links;
    int exitCode;
    std::vector<std::string> logLines;
  };
  const Case cases[] = {
      {"MLSD with unique", {"--follow-links", "--unique"}, {"loop"}, 0,
       {"skipping folder loop \"/loop\": same folder as one above it"}},
      {"MLSD without unique", {"--follow-links"}, {"loop"}, 3, {repeated("/loop")}},
      {"DOS LIST", dosList, {"loop"}, 3, {repeated("/loop")}},
      {"DOS LIST, two links", dosList, {"loop1", "loop2"}, 3,
       {repeated("/loop1"), repeated("/loop2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/a.txt", "a");
    for (const std::string& link : c.links) {
      ASSERT_EQ(::symlink(".", (served.path() + "/" + link).c_str()), 0);
    }
    auto server = startSim(served.path(), c.args);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    ToolRun result = Invocation(*server).into(out);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    const int failed = c.exitCode == 0 ? 0 : static_cast<int>(c.links.size());
    EXPECT_EQ(result.out, summary(1, 1, 0, failed, out));
    for (const std::string& line : c.logLines) {
      EXPECT_TRUE(hasLogLine(result.err, line)) << line << "\n" << result.err;
    }
    EXPECT_EQ(logLines(result.err).size(), c.logLines.size()) << result.err;
    EXPECT_EQ(readFile(out + "/a.txt"), "a");
    EXPECT_TRUE(partFilesOf(local.path()).empty());
    for (const auto& [rel, what] : treeOf(local.path())) {
      EXPECT_TRUE(rel.rfind("/out", 0) == 0 && what != "link") << rel << " " << what;
    }
  }
}

// Names the listing must keep exactly, in each listing form: leading blanks,
// and names so long that "NAME.part" would not fit (two sharing the part
// that fits, beside a listed file with that very name).
TEST(Mirror, LeadingBlanksAndLongNamesAreMirroredExactly) {
  const std::string stem(250, 'n');
  const std::pair<const char*, std::vector<std::string>> forms[] = {
      {"MLSD", {}},
      {"Unix LIST", {"--features", "UTF8"}},
      {"DOS LIST", {"--dos-list", "--features", "UTF8"}},
  };
  for (const auto& [form, args] : forms) {
    SCOPED_TRACE(form);
    TempDir served = tempDir("nf-served");
    TempDir local = tempDir("nf-local");
    putFile(served.path() + "/  lead.txt", "two blanks");
    putFile(served.path() + "/lead.txt", "none");
    putFile(served.path() + "/ sub/  inner.txt", pattern(40000, 5));
    putFile(served.path() + "/" + stem + "abc", pattern(70000, 6));
    putFile(served.path() + "/" + stem + "xyz", pattern(100, 7));
    putFile(served.path() + "/" + stem + ".part", "listed, kept");
    putFile(served.path() + "/ sub/" + std::string(253, 'd'), "deep");
    auto server = startSim(served.path(), args);
    ASSERT_TRUE(server);
    const std::string out = local.path() + "/out";
    const Invocation run(*server);

    ToolRun first = run.into(out);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, summary(7, 7, 0, 0, out));
    EXPECT_EQ(treeOf(out), treeOf(served.path()));
    EXPECT_EQ(treeOf(local.path()).size(), treeOf(served.path()).size() + 1);

    ToolRun second = run.into(out);
    EXPECT_EQ(second.out, summary(7, 0, 7, 0, out));
  }
}

// The output folder confines everything the server lists; a folder link
// that the user placed inside it is followed, on purpose.
TEST(Mirror, FolderLinkPlacedLocallyIsFollowed) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  putFile(served.path() + "/videos/clip.mp4", pattern(50000, 8));
  putFile(served.path() + "/a.txt", "a");
  const std::string out = local.path() + "/out";
  const std::string disk = local.path() + "/other-disk";
  fs::create_directories(out);
  fs::create_directories(disk);
  ASSERT_EQ(::symlink(disk.c_str(), (out + "/videos").c_str()), 0);
  auto server = startSim(served.path(), {"--hostile"});
  ASSERT_TRUE(server);
  ToolRun result = Invocation(*server).into(out);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_EQ(readFile(disk + "/clip.mp4"), readFile(served.path() + "/videos/clip.mp4"));
  EXPECT_EQ(readFile(out + "/a.txt"), "a");
  for (const auto& [rel, what] : treeOf(local.path())) {
    EXPECT_TRUE(rel.rfind("/out", 0) == 0 || rel == "/other-disk" || rel == "/other-disk/clip.mp4")
        << rel;
  }
  EXPECT_TRUE(partFilesOf(local.path()).empty());
}

// SIGKILL in the middle of a transfer: the previous copy stays, the leftover
// temporary file is truncated and rewritten by the next run.
TEST(Mirror, KilledMidTransferLeavesThePreviousCopy) {
  TempDir served = tempDir("nf-served");
  TempDir local = tempDir("nf-local");
  const std::string big = pattern(8 * 1024 * 1024, 9);
  putFile(served.path() + "/big.bin", big);
  const std::string out = local.path() + "/out";
  putFile(out + "/big.bin", "previous copy");
  {
    auto stalling = startSim(served.path(), {"--stall-after", "3000000"});
    ASSERT_TRUE(stalling);
    ToolProcess tool(Invocation(*stalling).args(out));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (fs::file_size(out + "/big.bin.part", ec) < 3000000 || ec) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no partial transfer seen";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    tool.kill(SIGKILL);
    ToolRun killed = tool.wait();
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  EXPECT_EQ(readFile(out + "/big.bin"), "previous copy");
  EXPECT_EQ(fs::file_size(out + "/big.bin.part"), 3000000u);

  auto server = startSim(served.path());
  ASSERT_TRUE(server);
  ToolRun result = Invocation(*server).into(out);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(out + "/big.bin") == big, true);
  EXPECT_FALSE(fs::exists(out + "/big.bin.part"));
}

}  // namespace
}  // namespace nozzlefetch::integration
