// A copy larger than 4 GiB, mirrored and then skipped by size: listing,
// progress, the short-transfer check and the size comparison all past 32
// bits, on 32-bit targets too. Slow (4 GiB through TLS, much slower under
// emulation), so CTest labels it "large" and the main suite leaves it out.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "servers/test_server.h"
#include "sim_run.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

using testservers::TempDir;
using testservers::TestServer;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// Past 4 GiB by an odd amount, so neither a 32-bit size nor a whole number of
// copy buffers matches it.
constexpr uint64_t kSize = 4 * kGiB + 4097;

// Bytes at the offsets where 31- and 32-bit arithmetic wraps, so a copy whose
// offsets wrapped shows them in the wrong place.
const std::vector<std::pair<uint64_t, char>> kMarkers = {
    {0, 'a'}, {2 * kGiB - 1, 'b'}, {2 * kGiB, 'c'}, {4 * kGiB - 1, 'd'}, {4 * kGiB, 'e'},
    {kSize - 1, 'f'}};

uint64_t freeBytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// A sparse file of kSize bytes holding the markers: it costs the disk nothing.
void makeSparse(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  for (const auto& [offset, byte] : kMarkers) {
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  }
  ASSERT_EQ(::close(fd), 0);
}

std::string markersOf(const std::string& path) {
  std::string found;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path;
  for (const auto& marker : kMarkers) {
    char byte = 0;
    if (::pread(fd, &byte, 1, static_cast<off_t>(marker.first)) != 1) byte = '?';
    found += byte;
  }
  ::close(fd);
  return found;
}

int retrCount(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("RETR"); at != std::string::npos; at = log.find("RETR", at + 1)) {
    ++count;
  }
  return count;
}

TEST(LargeFile, OverFourGiBIsMirroredThenSkippedBySize) {
  TempDir served = tempDir("nf-large-served");
  TempDir local = tempDir("nf-large-local");
  // The copy itself is not sparse.
  if (freeBytes(local.path()) < kSize + kGiB) {
    const std::string why = "needs " + std::to_string((kSize + kGiB) / kGiB) + " GiB free in " +
                            local.path() + " for the copy";
    // scripts/test-arm sets it: the check must not pass without the copy.
    if (std::getenv("NOZZLEFETCH_LARGE_NEEDED") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  makeSparse(served.join("long.mp4"));
  if (HasFatalFailure()) return;
  auto server = TestServer::startVsftpd(served.path());
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::vector<std::string> args = toolArgs(**server, local.path() + "/out");
  args.push_back("--notui");
  const std::string copy = local.path() + "/out/long.mp4";

  // Minutes under emulation.
  constexpr auto kPass = std::chrono::minutes(25);
  ToolRun first = ToolProcess(args).wait(kPass);
  EXPECT_EQ(first.exitCode, 0) << first.err << (*server)->errorOutput();
  EXPECT_NE(first.out.find("Heruntergeladen:   1\n"), std::string::npos) << first.out;
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), kSize);
  EXPECT_EQ(markersOf(copy), "abcdef");
  EXPECT_TRUE(partFilesOf(local.path()).empty());

  ToolRun second = ToolProcess(args).wait(kPass);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("Heruntergeladen:   0\n  Uebersprungen:     1\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(retrCount((*server)->log()), 1) << (*server)->log();
}

}  // namespace
}  // namespace nozzlefetch::integration
