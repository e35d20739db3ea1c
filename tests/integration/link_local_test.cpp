// A printer reached by a link-local address: a mirror over fe80::1234%lo,
// control and data connections alike. The address lives on the loopback of
// a network namespace the test makes for itself, so no interface of the
// machine is touched; where namespaces are not allowed the test is skipped.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servers/process.h"
#include "servers/test_server.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

using testservers::runCommand;
using testservers::TempDir;
using testservers::TestServer;

// Set only in the namespace, for the half of the test that runs there.
constexpr const char* kInsideMarker = "NOZZLEFETCH_LINK_LOCAL_NAMESPACE";
constexpr const char* kInsideTest = "LinkLocal.DISABLED_MirrorInsideTheNamespace";
// Loopback up and the address on it; lo needs no duplicate address check.
constexpr const char* kSetUp = "ip link set lo up && ip -6 addr add fe80::1234/64 dev lo";

std::string ownExecutable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

TEST(LinkLocal, MirrorOverAZonedAddress) {
  if (!runCommand({"unshare", "-n", "sh", "-c", kSetUp}).ok()) {
    GTEST_SKIP() << "network namespaces are not allowed here (unshare -n with " << kSetUp
                 << " failed): no link-local mirror test";
  }
  // This test program again, inside a new namespace set up as above.
  const std::string script =
      std::string(kSetUp) + " && export " + kInsideMarker + "=1 && exec \"$0\" \"$@\"";
  std::string output;
  const base::Status inside =
      runCommand({"unshare", "-n", "sh", "-c", script, ownExecutable(),
                  "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kInsideTest},
                 &output);
  EXPECT_TRUE(inside.ok()) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Disabled, so that only MirrorOverAZonedAddress runs it, inside the namespace.
TEST(LinkLocal, DISABLED_MirrorInsideTheNamespace) {
  if (std::getenv(kInsideMarker) == nullptr) {
    GTEST_SKIP() << "runs only in the namespace that LinkLocal.MirrorOverAZonedAddress makes";
  }
  auto served = TempDir::create("nf-served");
  auto local = TempDir::create("nf-local");
  ASSERT_TRUE(served.ok() && local.ok());
  putFile(served->path() + "/model.gcode", pattern(1024 * 1024 + 7, 1));
  putFile(served->path() + "/cache/plate 1.gcode", pattern(70000, 2));
  putFile(served->path() + "/zero.bin", "");
  testservers::SimPrinterOptions options;
  options.host = "::";
  auto server = TestServer::startSimPrinter(served->path(), options);
  ASSERT_TRUE(server.ok()) << server.error().message();

  const std::string out = local->path() + "/out";
  const ToolRun run = runTool({"--user", (*server)->user(), "--pw", (*server)->password(),
                               "--ip", "fe80::1234%lo", "--port",
                               std::to_string((*server)->port()), "--insecure-skip-verify",
                               "--notui", "--timeout", "20s", "--out", out});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(treeOf(out), treeOf(served->path()));
}

}  // namespace
}  // namespace nozzlefetch::integration
