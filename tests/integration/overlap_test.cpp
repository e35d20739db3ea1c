// Output folders that are not the simple case: a second run writing the same
// local files from a nested output folder, a disk that ignores letter case,
// and local files named like a temporary file of this tool.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "servers/certificates.h"
#include "servers/process.h"
#include "servers/test_server.h"
#include "sim_run.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

namespace fs = std::filesystem;
using testservers::TempDir;
using testservers::TestServer;

std::vector<std::string> plainArgs(const TestServer& server, const std::string& out) {
  std::vector<std::string> args = toolArgs(server, out);
  args.push_back("--notui");
  return args;
}

// The value of one summary line ("  Heruntergeladen:   3").
int counted(const std::string& summary, const std::string& label) {
  const std::size_t at = summary.find("  " + label + ":");
  if (at == std::string::npos) return -1;
  return std::stoi(summary.substr(summary.find_first_not_of(' ', at + label.size() + 3)));
}

// Two mirrors at once whose output folders nest (OUT and OUT/cache), so both
// write OUT/cache/big.bin from different servers. Whatever the interleaving,
// the file there is one server's whole file or the old copy, and a run that
// says it downloaded the file is the one whose bytes stand there or were
// replaced by the other's later whole file. Half the rounds hold both
// transfers open until both runs have reached the file, so they overlap for
// certain; the others run free.
TEST(OverlappingRuns, NestedOutputFoldersNeverMixOneFile) {
  TempDir servedA = tempDir("nf-served-a");
  TempDir servedB = tempDir("nf-served-b");
  TempDir local = tempDir("nf-local");
  const std::string contentA = pattern(1024 * 1024 + 3, 1);
  const std::string contentB = pattern(1024 * 1024 + 5, 2);
  putFile(servedA.path() + "/cache/big.bin", contentA);
  putFile(servedB.path() + "/big.bin", contentB);
  const std::string gate = local.path() + "/gate";
  // Paced, so that a transfer lasts a good part of a second.
  const std::vector<std::string> paced = {"--rate", "2000000", "--hold-retr", gate};
  auto serverA = startSim(servedA.path(), paced);
  auto serverB = startSim(servedB.path(), paced);
  ASSERT_TRUE(serverA && serverB);
  const std::string out = local.path() + "/out";
  const std::string target = out + "/cache/big.bin";

  const auto retrs = [](const TestServer& server) {
    int n = 0;
    for (const std::string& line : server.commands()) n += line.rfind("RETR ", 0) == 0;
    return n;
  };
  constexpr int kRounds = 6;
  int conflicts = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool held = round % 2 == 0;
    fs::remove(gate);
    if (!held) putFile(gate, "");
    putFile(target, "the old copy");
    const int retrsA = retrs(*serverA), retrsB = retrs(*serverB);

    ToolProcess a(plainArgs(*serverA, out));
    ToolProcess b(plainArgs(*serverB, out + "/cache"));
    if (held) {
      // Both have asked for the file; a moment later both have reached its
      // NAME.part (the data waits for the gate). Should one be later still,
      // the round runs free.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((retrs(*serverA) == retrsA || retrs(*serverB) == retrsB) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      putFile(gate, "");
    }
    ToolRun ranA = a.wait();
    ToolRun ranB = b.wait();

    const std::string now = readFile(target);
    EXPECT_TRUE(now == contentA || now == contentB || now == "the old copy")
        << "mixed copy of " << now.size() << " bytes";
    EXPECT_TRUE(partFilesOf(out).empty());
    const int downloadedA = counted(ranA.out, "Heruntergeladen");
    const int downloadedB = counted(ranB.out, "Heruntergeladen");
    if (now == contentA) {
      EXPECT_EQ(downloadedA, 1) << ranA.err;
    } else if (now == contentB) {
      EXPECT_EQ(downloadedB, 1) << ranB.err;
    } else {
      EXPECT_EQ(downloadedA + downloadedB, 0);
    }
    for (const ToolRun* run : {&ranA, &ranB}) {
      if (run->exitCode == 0) continue;
      EXPECT_EQ(run->exitCode, 3) << run->err;
      EXPECT_NE(run->err.find("big.bin.part\" is being written by another run"), std::string::npos)
          << run->err;
      ++conflicts;
    }
  }
  // The held rounds overlap for certain: the lock was met, not dodged.
  EXPECT_GE(conflicts, 1);
}

// A FAT file system from an image, mounted through FUSE by fusefat for one
// test; unmounted by its own mount point and its process ended by PID.
class FatMount {
 public:
  // Empty with a reason when FUSE or the tools are missing.
  static std::unique_ptr<FatMount> make(const std::string& dir, std::string& why) {
    for (const char* tool : {"/usr/bin/fusefat", "/usr/sbin/mkfs.vfat"}) {
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " missing (scripts/deps installs fusefat and dosfstools)";
        return nullptr;
      }
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no usable /dev/fuse";
      return nullptr;
    }
    const std::string image = dir + "/fat.img";
    const std::string mount = dir + "/mnt";
    fs::create_directories(mount);
    std::string output;
    base::Status made = testservers::runCommand(
        {"/usr/sbin/mkfs.vfat", "-C", image, "8192"}, &output);
    if (!made.ok()) {
      why = "mkfs.vfat failed: " + output;
      return nullptr;
    }
    struct stat before {};
    ::stat(mount.c_str(), &before);
    auto spawned = testservers::spawnProcess({"/usr/bin/fusefat", "-f", "-o", "rw+", image, mount},
                                             dir + "/fusefat.log", false);
    if (!spawned.ok()) {
      why = "fusefat: " + spawned.error().message();
      return nullptr;
    }
    auto fat = std::unique_ptr<FatMount>(new FatMount(mount, spawned->pid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat now {};
      if (::stat(mount.c_str(), &now) == 0 && now.st_dev != before.st_dev) return fat;
      if (!testservers::processRunning(spawned->pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "fusefat did not mount the image (FUSE not allowed here?): " + readFile(dir + "/fusefat.log");
    return nullptr;
  }

  ~FatMount() {
    for (int attempt = 0; attempt < 50 && ::umount2(mount_.c_str(), 0) != 0 && errno == EBUSY;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    testservers::stopProcess(pid_);
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  const std::string& path() const { return mount_; }

 private:
  FatMount(std::string mount, pid_t pid) : mount_(std::move(mount)), pid_(pid) {}
  std::string mount_;
  pid_t pid_;
};

// Remote names that differ only in case, on a real FAT file system: the
// first listed of each pair is mirrored, the other fails with the collision,
// and no run counts it downloaded or skipped against the first one's copy.
TEST(CaseFoldingDisk, NamesThatDifferInCaseOnFatFailAllButTheFirst) {
  TempDir scratch = tempDir("nf-fat");
  std::string why;
  std::unique_ptr<FatMount> fat = FatMount::make(scratch.path(), why);
  if (!fat) GTEST_SKIP() << why;

  TempDir served = tempDir("nf-served");
  const std::string upperA = pattern(100, 1), lowerA = pattern(200, 2);
  const std::string upperB = pattern(50, 3), lowerB = pattern(50, 4);  // equal sizes
  // At first only "b.txt" is served, and mirrored: "B.txt", listed before it
  // from then on with as many bytes, must still be downloaded.
  putFile(served.path() + "/b.txt", lowerB);
  auto server = startSim(served.path(), {});
  ASSERT_TRUE(server);
  const std::string out = fat->path() + "/out";
  ToolRun first = runTool(plainArgs(*server, out));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(readFile(out + "/b.txt"), lowerB);

  putFile(served.path() + "/A.gcode", upperA);
  putFile(served.path() + "/a.gcode", lowerA);
  putFile(served.path() + "/B.txt", upperB);
  putFile(served.path() + "/c.bin", pattern(10, 5));
  // Folders too: the later one is not walked, so its file is never counted.
  const std::string upperModel = pattern(30, 6);
  putFile(served.path() + "/Models/x.gcode", upperModel);
  putFile(served.path() + "/models/x.gcode", pattern(30, 7));

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ToolRun result = runTool(plainArgs(*server, out));
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(counted(result.out, "Dateien gefunden"), 6) << result.out;
    EXPECT_EQ(counted(result.out, "Fehlgeschlagen"), 3) << result.out;
    // The first names: downloaded on the first run, skipped after it.
    EXPECT_EQ(counted(result.out, "Heruntergeladen"), run == 1 ? 4 : 0) << result.out;
    EXPECT_EQ(counted(result.out, "Uebersprungen"), run == 1 ? 0 : 4) << result.out;
    EXPECT_NE(result.err.find("not walking \"/models\": same local folder as \"/Models\": the "
                              "output folder's disk ignores letter case"),
              std::string::npos)
        << result.err;
    for (const char* pair : {"a.gcode\": same local file as \"/A.gcode\"",
                             "b.txt\": same local file as \"/B.txt\""}) {
      EXPECT_NE(result.err.find("download failed for \"/" + std::string(pair) +
                                ": the output folder's disk ignores letter case"),
                std::string::npos)
          << result.err;
    }
    EXPECT_EQ(readFile(out + "/A.gcode"), upperA);
    EXPECT_EQ(readFile(out + "/B.txt"), upperB);
    EXPECT_EQ(readFile(out + "/Models/x.gcode"), upperModel);
    EXPECT_TRUE(partFilesOf(out).empty());
  }
  server->stop();
  // The later names were never asked for again.
  EXPECT_EQ(server->log().find("RETR /a.gcode"), std::string::npos);
  const std::string log = server->log();
  EXPECT_EQ(log.find("RETR /b.txt", log.find("RETR /b.txt") + 1), std::string::npos);
  EXPECT_EQ(log.find("RETR /models/x.gcode"), std::string::npos);
}

// A listed name that is another file's temporary name, or folds to it on a
// disk that ignores case: each file gets a temporary name of its own, so
// every run mirrors both, on a disk that keeps case apart and on FAT.
TEST(CaseFoldingDisk, TemporaryNamesNeverMeetListedNames) {
  TempDir served = tempDir("nf-served");
  std::map<std::string, std::string> files = {
      {"A.gcode", pattern(100, 1)},
      {"A.gcode.part", pattern(60, 2)},
      // Listed before "b.gcode", whose "b.gcode.part" it is on FAT.
      {"B.gcode.PART", pattern(70, 3)},
      {"b.gcode", pattern(110, 4)},
  };
  for (const auto& [name, content] : files) putFile(served.path() + "/" + name, content);
  auto server = startSim(served.path(), {});
  ASSERT_TRUE(server);

  TempDir local = tempDir("nf-local");
  TempDir scratch = tempDir("nf-fat");
  std::string why;
  std::unique_ptr<FatMount> fat = FatMount::make(scratch.path(), why);
  std::vector<std::string> outs = {local.path() + "/out"};
  if (fat) {
    outs.push_back(fat->path() + "/out");
  } else {
    std::cout << "FAT round skipped: " << why << "\n";
  }
  for (const std::string& out : outs) {
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(out + " run " + std::to_string(run));
      ToolRun result = runTool(plainArgs(*server, out));
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(counted(result.out, run == 1 ? "Heruntergeladen" : "Uebersprungen"), 4)
          << result.out;
      for (const auto& [name, content] : files) {
        EXPECT_EQ(readFile(out + "/" + name), content) << name;
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 4);
    }
  }
}

// The files of one folder, by name.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A mirrored file named like another's temporary file is a copy, never a
// leftover: it survives when the printer drops it and lists the other name.
// A temporary file left by a killed run is removed by the next run where the
// disk keeps its mark; on FAT, which keeps none, it stays and the next run
// writes beside it.
TEST(TemporaryFiles, CopyNamedLikeATemporaryFileIsNeverRemoved) {
  TempDir local = tempDir("nf-local");
  TempDir scratch = tempDir("nf-fat");
  std::string why;
  std::unique_ptr<FatMount> fat = FatMount::make(scratch.path(), why);
  std::vector<std::string> outs = {local.path() + "/out"};
  if (fat) {
    outs.push_back(fat->path() + "/out");
  } else {
    std::cout << "FAT round skipped: " << why << "\n";
  }
  for (const std::string& out : outs) {
    SCOPED_TRACE(out);
    TempDir served = tempDir("nf-served");
    const std::string gate = served.path() + "-gate";
    putFile(gate, "");
    auto server = startSim(served.path(), {"--hold-retr", gate});
    ASSERT_TRUE(server);
    const std::string copy = pattern(3000, 1);
    putFile(served.path() + "/q/A.gcode.part", copy);
    ToolRun first = runTool(plainArgs(*server, out));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(readFile(out + "/q/A.gcode.part"), copy);

    fs::remove(served.path() + "/q/A.gcode.part");
    putFile(served.path() + "/q/A.gcode", pattern(5000, 2));
    ToolRun second = runTool(plainArgs(*server, out));
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(readFile(out + "/q/A.gcode"), pattern(5000, 2));
    EXPECT_EQ(readFile(out + "/q/A.gcode.part"), copy);
    EXPECT_EQ(namesIn(out + "/q"), (std::vector<std::string>{"A.gcode", "A.gcode.part"}));

    // Killed while its temporary file waits for data.
    const std::string probe = out + "/probe";
    putFile(probe, "");
    const bool marks = ::setxattr(probe.c_str(), "user.nozzlefetch.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    fs::remove(gate);
    putFile(served.path() + "/q/A.gcode", pattern(7000, 3));
    {
      ToolProcess killed(plainArgs(*server, out));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(out + "/q/A.gcode.part.1") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(fs::exists(out + "/q/A.gcode.part.1"));
      killed.kill(SIGKILL);
      killed.wait();
    }
    putFile(gate, "");
    ToolRun after = runTool(plainArgs(*server, out));
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(readFile(out + "/q/A.gcode"), pattern(7000, 3));
    EXPECT_EQ(readFile(out + "/q/A.gcode.part"), copy);
    if (marks) {
      EXPECT_EQ(namesIn(out + "/q"), (std::vector<std::string>{"A.gcode", "A.gcode.part"}));
    } else {
      EXPECT_EQ(namesIn(out + "/q"),
                (std::vector<std::string>{"A.gcode", "A.gcode.part", "A.gcode.part.1"}));
    }
    fs::remove(gate);
  }
}

}  // namespace
}  // namespace nozzlefetch::integration
