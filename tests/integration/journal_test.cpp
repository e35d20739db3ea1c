// Log lines for the journal: the real program with its standard error on a
// stream that JOURNAL_STREAM names (as systemd sets it up), on one it does
// not name, and under a real transient unit where systemd runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "servers/process.h"
#include "servers/test_server.h"
#include "tool_process.h"
#include "tree.h"

extern char** environ;

namespace nozzlefetch::integration {
namespace {

using testservers::TempDir;
using testservers::TestServer;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The stream's "DEVICE:INODE", as systemd puts it in JOURNAL_STREAM.
std::string deviceAndInode(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Both ends of a socket pair (how the journal takes a service's output) or
// of a pipe; the program writes to writer(), the test reads reader().
class Stream {
 public:
  explicit Stream(bool socket) {
    const int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_)
                          : ::pipe2(fds_, O_CLOEXEC);
    EXPECT_EQ(rc, 0);
  }
  ~Stream() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void closeWriter() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Outcome {
  int exitCode = -1;
  std::string err;
};

// Runs the program with standard error on `stream` and JOURNAL_STREAM set to
// `journalStream` (unset when empty); standard output is discarded.
Outcome runWithStderr(const std::vector<std::string>& args, Stream& stream,
                      const std::string& journalStream) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("JOURNAL_STREAM=", 0) != 0) env.emplace_back(*entry);
  }
  if (!journalStream.empty()) env.push_back("JOURNAL_STREAM=" + journalStream);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> storage{toolBinary()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stream.writer(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  stream.closeWriter();
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << storage[0];
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{stream.reader(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the program did not end";
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(stream.reader(), buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// A port on loopback where nothing listens.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TempDir makeTemp(const char* prefix) {
  auto dir = TempDir::create(prefix);
  if (!dir.ok()) std::abort();
  return std::move(dir).value();
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    putFile(served_.path() + "/a.txt", "hello");
    putFile(served_.path() + "/b.txt", "world");
  }
  std::unique_ptr<TestServer> start(std::vector<std::string> switches) {
    testservers::SimPrinterOptions options;
    options.args = std::move(switches);
    auto server = TestServer::startSimPrinter(served_.path(), options);
    if (!server.ok()) {
      ADD_FAILURE() << server.error().message();
      return nullptr;
    }
    return std::move(server).value();
  }
  std::vector<std::string> args(const std::string& ip, int port) const {
    return {"--user", "user", "--pw", "12345678", "--ip", ip, "--port", std::to_string(port),
            "--insecure-skip-verify", "--notui", "--timeout", "20s", "--out",
            local_.path() + "/out"};
  }

  TempDir served_ = makeTemp("nf-served");
  TempDir local_ = makeTemp("nf-local");
};

// Each way a run ends shows its lines at their priority; the text after the
// prefix is the ordinary message.
TEST_F(Journal, PriorityPrefixesInsteadOfDates) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;  // for the simulated printer; none: nothing listens
    int exitCode;
    std::vector<std::string> lines;     // regular expressions, one per line
  };
  const std::vector<Case> cases = {
      {"a file fails and a link is skipped",
       {"--fail-retr", "/b.txt", "--extra-entry", "/|link|0|l -> a.txt"},
       3,
       {R"(<4>skipping unsupported FTP entry "/l" with type link)",
        R"(<4>download failed for "/b\.txt": .*550.*)"}},
      {"root cannot be listed", {"--fail-list", "/"}, 1, {R"(<3>dump failed: list FTP root: .*)"}},
      {"login refused", {"--refuse-login"}, 1, {R"(<3>FTPS login failed for user "user": 530 .*)"}},
      {"connection refused", {}, 1, {R"(<3>FTPS connection failed: .*)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> server;
    if (!c.switches.empty()) {
      server = start(c.switches);
      ASSERT_TRUE(server);
    }
    Stream stream(true);
    const std::string named = deviceAndInode(stream.writer());
    const Outcome got =
        runWithStderr(args("127.0.0.1", server ? server->port() : closedPort()), stream, named);
    EXPECT_EQ(got.exitCode, c.exitCode);
    const std::vector<std::string> lines = splitLines(got.err);
    ASSERT_EQ(lines.size(), c.lines.size()) << got.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
    }
  }
}

// Only the stream JOURNAL_STREAM names switches the format: a variable
// inherited by a program whose standard error went elsewhere, or one that
// cannot be read, leaves the dated lines as they always were.
TEST_F(Journal, DatedLinesUnlessStandardErrorIsTheNamedStream) {
  const std::unique_ptr<TestServer> server = start({"--fail-retr", "/b.txt"});
  ASSERT_TRUE(server);
  const std::string message = R"(download failed for "/b\.txt": .*550.*)";
  const std::regex dated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + message);
  const std::regex journal("<4>" + message);
  Stream elsewhere(true);
  const std::string other = deviceAndInode(elsewhere.writer());

  enum class Named { kThisStream, kOtherStream, kMalformed, kUnset };
  struct Case {
    const char* name;
    bool socket;
    Named named;
    bool journalFormat;
  };
  const std::vector<Case> cases = {
      {"socket named", true, Named::kThisStream, true},
      {"pipe named", false, Named::kThisStream, true},
      {"socket, another stream named", true, Named::kOtherStream, false},
      {"pipe, another stream named", false, Named::kOtherStream, false},
      {"malformed value", true, Named::kMalformed, false},
      {"unset", true, Named::kUnset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.socket);
    std::string value;
    switch (c.named) {
      case Named::kThisStream: value = deviceAndInode(stream.writer()); break;
      case Named::kOtherStream: value = other; break;
      case Named::kMalformed: value = deviceAndInode(stream.writer()) + ":"; break;
      case Named::kUnset: break;
    }
    const Outcome got = runWithStderr(args("127.0.0.1", server->port()), stream, value);
    EXPECT_EQ(got.exitCode, 3);
    const std::vector<std::string> lines = splitLines(got.err);
    ASSERT_EQ(lines.size(), 1u) << got.err;
    EXPECT_TRUE(std::regex_match(lines[0], c.journalFormat ? journal : dated)) << lines[0];
  }
}

// systemd itself sets JOURNAL_STREAM and reads the prefixes: the failed
// connection's line arrives at priority "err", without prefix or date.
TEST(JournalUnit, TransientUnitLogsAtErrorPriority) {
  const std::string probe = "nozzlefetch-test-probe-" + std::to_string(::getpid());
  if (!testservers::runCommand({"systemd-run", "--quiet", "--wait", "--collect",
                                "--unit=" + probe, "true"})
           .ok()) {
    GTEST_SKIP() << "systemd-run cannot start a transient unit here";
  }
  const std::string unit = "nozzlefetch-test-journal-" + std::to_string(::getpid());
  (void)testservers::runCommand(
      {"systemd-run", "--quiet", "--wait", "--collect", "--unit=" + unit,
       // Standard error follows standard output unless it is set itself.
       "--property=StandardOutput=null", "--property=StandardError=journal", toolBinary(),
       "--user", "u", "--pw", "p", "--ip", "127.0.0.1", "--port", std::to_string(closedPort()),
       "--notui"});
  // The journal may take a moment to store what the unit wrote.
  std::string errors;
  for (int attempt = 0; attempt < 100 && errors.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    errors.clear();
    (void)testservers::runCommand(
        {"journalctl", "--quiet", "--unit=" + unit, "--priority=err", "--output=cat"}, &errors);
  }
  const std::vector<std::string> lines = splitLines(errors);
  ASSERT_EQ(lines.size(), 1u) << errors;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("FTPS connection failed: .*"))) << lines[0];
}

}  // namespace
}  // namespace nozzlefetch::integration
