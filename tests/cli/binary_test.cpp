// Runs the built nozzlefetch and compares its standard error, standard
// output and exit code byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "cli/options.h"

// POSIX leaves this declaration to the program. The spawned processes get the test's own
// environment through it.
extern char** environ;

namespace nozzlefetch::cli {
namespace {

using Args = std::vector<std::string>;

struct Outcome {
  std::string out;
  std::string err;
  // Stays -1 when the program could not be started, which no expected exit code equals.
  int exitCode = -1;
};

// The rewind is needed after runBinary: the child wrote through a duplicate of the same
// descriptor, which shares the file position, so that position stands at the end of the output.
// NUL bytes are kept, as the reading of /proc/PID/cmdline needs.
std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  // c is an int so that a byte of 0xff is not taken for EOF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  return text;
}

// Runs the program to its end and returns what it wrote. Output goes to temporary files rather
// than pipes, so the child never blocks on a full buffer and everything can be read after the
// wait. Standard input is /dev/null, so nothing waits for typing.
Outcome runBinary(const Args& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);

  std::string program = NOZZLEFETCH_BINARY;
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once storage is complete, since adding to it later could move the
  // strings and leave argv dangling. posix_spawn needs the null at the end.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Outcome outcome;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns an
  // Outcome.
  EXPECT_EQ(spawned, 0) << program;
  if (spawned == 0) {
    int status = 0;
    // Tried again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Death by a signal is reported the way a shell does it: signal 11 gives 139, which cannot be
    // mistaken for the codes 1 and 2 expected here.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  outcome.out = readAll(out);
  outcome.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return outcome;
}

const std::string kUsage(kUsageText);
// Relies on kUsage being initialised first, which the order of definition within a file ensures.
const std::string kUsageTwice = kUsage + kUsage;

// Puts the three required options first, so a case fails for the option under test and not for a
// missing one.
Args withRequired(Args extra) {
  Args args{"--user", "u", "--pw", "p", "--ip", "192.168.1.5"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The other tests compare with kUsageText itself and would follow any change to it; this one
// notices a changed length or line count.
TEST(Binary, UsageTextIsNineLinesOf433Bytes) {
  EXPECT_EQ(kUsageText.size(), 433u);
  EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 9);
}

struct MessageCase {
  const char* name;
  Args args;
  // The whole of standard error, not just a part to look for.
  std::string err;
};

// A failed parse or a help request prints the usage twice, after the message if there is one.
// Options that parse but leave a required one missing or empty print it once, with no message.
TEST(Binary, CommandLineErrorsShowMessageAndUsage) {
  // An undefined option is named with one dash however it was typed. In the boolean row "false" is
  // a plain argument that ends the options, so the required ones after it are not seen and the
  // usage appears once.
  const MessageCase cases[] = {
      {"no arguments", {}, kUsage},
      {"help request", {"--help"}, kUsageTwice},
      {"short help request", {"-h"}, kUsageTwice},
      {"help with a value", {"-help=1"}, kUsageTwice},
      {"undefined option", {"--bogus"}, "flag provided but not defined: -bogus\n" + kUsageTwice},
      {"undefined option with value", withRequired({"-bogus=1"}),
       "flag provided but not defined: -bogus\n" + kUsageTwice},
      {"port not a number", withRequired({"--port", "abc"}),
       "invalid value \"abc\" for flag -port: parse error\n" + kUsageTwice},
      {"port beyond 32 bits", withRequired({"--port=2147483648"}),
       "invalid value \"2147483648\" for flag -port: value out of range\n" + kUsageTwice},
      {"timeout without unit", withRequired({"--timeout", "5"}),
       "invalid value \"5\" for flag -timeout: parse error\n" + kUsageTwice},
      {"value quoted with escapes", withRequired({"--timeout", "\"\t\x1b"}),
       "invalid value \"\\\"\\t\\x1b\" for flag -timeout: parse error\n" + kUsageTwice},
      {"invalid boolean", withRequired({"--notui=yes"}),
       "invalid boolean value \"yes\" for -notui: parse error\n" + kUsageTwice},
      {"empty boolean", withRequired({"-insecure-skip-verify="}),
       "invalid boolean value \"\" for -insecure-skip-verify: parse error\n" + kUsageTwice},
      {"three dashes", withRequired({"---port", "21"}), "bad flag syntax: ---port\n" + kUsageTwice},
      {"name beginning with =", withRequired({"-=x"}), "bad flag syntax: -=x\n" + kUsageTwice},
      {"two dashes and =", withRequired({"--=1"}), "bad flag syntax: --=1\n" + kUsageTwice},
      {"password as a port value", withRequired({"--port", "--pw=secret"}),
       "invalid value \"--pw=***\" for flag -port: parse error\n" + kUsageTwice},
      {"password with one dash as a duration", withRequired({"--timeout", "-pw=secret"}),
       "invalid value \"-pw=***\" for flag -timeout: parse error\n" + kUsageTwice},
      {"password as a boolean value", withRequired({"--notui=--pw=secret"}),
       "invalid boolean value \"--pw=***\" for -notui: parse error\n" + kUsageTwice},
      {"password with three dashes", {"---pw=secret", "--ip", "h"},
       "bad flag syntax: ---pw=***\n" + kUsageTwice},
      {"empty password value shown as is", withRequired({"--port", "--pw="}),
       "invalid value \"--pw=\" for flag -port: parse error\n" + kUsageTwice},
      {"bad syntax shown visibly", withRequired({"---x\x1b]0;t\x07\u202e"}),
       "bad flag syntax: ---x\\x1b]0;t\\x07<U+202E>\n" + kUsageTwice},
      {"undefined name shown visibly", withRequired({"--b\x1b[2J=1"}),
       "flag provided but not defined: -b\\x1b[2J\n" + kUsageTwice},
      {"trailing option without value", {"--user", "u", "--pw", "p", "--ip"},
       "flag needs an argument: -ip\n" + kUsageTwice},
      {"first failure stops parsing", {"--bogus", "--port", "abc"},
       "flag provided but not defined: -bogus\n" + kUsageTwice},
      {"missing required option", {"--user", "u", "--pw", "p"}, kUsage},
      {"empty required option", {"--user=", "--pw", "p", "--ip", "h"}, kUsage},
      {"boolean does not take the next argument",
       {"--notui", "false", "--user", "u", "--pw", "p", "--ip", "h"}, kUsage},
      {"lone dash ends the options", {"--user", "u", "-", "--pw", "p", "--ip", "h"}, kUsage},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runBinary(c.args);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.exitCode, 2);
  }
}

struct PortCase {
  const char* name;
  Args args;
  // What follows the timestamp on standard error, to the last byte.
  std::string logged;
};

// These ports parse as numbers and are refused afterwards, so there is a log line and no usage
// text. 65536 belongs here, while 2147483648 already fails in parsing.
TEST(Binary, PortOutsideRangeIsLoggedOnce) {
  // The logged number also shows which value parsing kept: --port 21 followed by --port 70000 logs
  // 70000. Where --bogus comes after "extra" or "--", the lack of a message about it shows that
  // parsing had stopped.
  const PortCase cases[] = {
      {"zero", withRequired({"--port", "0"}), "invalid --port: 0\n"},
      {"above 65535", withRequired({"--port", "65536"}), "invalid --port: 65536\n"},
      {"negative", withRequired({"--port=-1"}), "invalid --port: -1\n"},
      {"one dash", {"-user", "u", "-pw", "p", "-ip", "h", "-port", "0"}, "invalid --port: 0\n"},
      {"two dashes, equals form", {"--user=u", "--pw=p", "--ip=h", "--port=0"},
       "invalid --port: 0\n"},
      {"last repeated option wins", withRequired({"--port", "21", "--port", "70000"}),
       "invalid --port: 70000\n"},
      {"extra arguments ignored", withRequired({"--port", "0", "extra", "--bogus"}),
       "invalid --port: 0\n"},
      {"-- consumed, the rest ignored", withRequired({"--port", "0", "--", "--bogus"}),
       "invalid --port: 0\n"},
  };
  const std::regex timestamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runBinary(c.args);
    std::smatch prefix;
    // ASSERT, because the suffix read next has no meaning without a match.
    ASSERT_TRUE(std::regex_search(outcome.err, prefix, timestamp)) << outcome.err;
    // A second log line would be part of the suffix and fail the comparison.
    EXPECT_EQ(prefix.suffix().str(), c.logged);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.exitCode, 2);
  }
}

TEST(Binary, RefusedConnectionIsOneLogLineAndExitCode1) {
  // Port 1 on loopback: nothing listens there, so nothing is reached.
  const Outcome outcome = runBinary({"--user", "u", "--pw", "s3cr3t-code", "--ip", "127.0.0.1",
                                     "--port", "1", "--notui", "--timeout", "5s"});
  // regex_match must cover all of standard error and [^\n]+ cannot cross a line end, so a second
  // line fails. The reason after the colon is left open, as it depends on the system.
  EXPECT_TRUE(std::regex_match(
      outcome.err,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} FTPS connection failed: [^\n]+\n)")))
      << outcome.err;
  EXPECT_EQ(outcome.err.find("s3cr3t-code"), std::string::npos);
  EXPECT_EQ(outcome.out, "");
  // A failure at run time gives 1, unlike the 2 for a bad command line.
  EXPECT_EQ(outcome.exitCode, 1);
}

// A link-local address means nothing without its interface: the failure
// names the one that was tried.
TEST(Binary, ConnectFailureShowsTheZone) {
  const Outcome outcome = runBinary({"--user", "u", "--pw", "p", "--ip", "fe80::1%lo", "--port",
                                     "9", "--notui", "--timeout", "5s"});
  // The address must appear in brackets with its zone, then the port. The [: ] after the 9 keeps a
  // longer port number from matching.
  EXPECT_TRUE(std::regex_match(outcome.err,
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} FTPS connection )"
                                          R"(failed: connect to \[fe80::1%lo\]:9[: ][^\n]+\n)")))
      << outcome.err;
  EXPECT_EQ(outcome.exitCode, 1);
}

// A file that cannot be opened reads as empty, which processState takes to mean that the process
// is gone.
std::string readFile(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    text = readAll(file);
    std::fclose(file);
  }
  return text;
}

// The process state letter from /proc/PID/stat ('\0' once it is gone).
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the program name in parentheses, and that name may itself hold spaces or
  // parentheses, so the last ')' counts: in "42 (a) b) S 1" the letter two places after it is S.
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// A pipe whose buffer is already full: a writer blocks on its first byte.
struct FullPipe {
  // -1 stands for a closed end, which the destructor skips.
  int read = -1;
  int write = -1;
  // How many filler bytes a reader gets before anything the child wrote. It stays 0 when the pipe
  // could not be made, which the test checks first.
  std::size_t filled = 0;
  FullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read = fds[0];
    write = fds[1];
    ::fcntl(write, F_SETPIPE_SZ, 4096);
    ::fcntl(write, F_SETFL, O_NONBLOCK);
    // The pipe is non-blocking during the filling, so the loop ends with a failed write instead of
    // hanging. Blocks of 512 bytes leave no gap at the end: eight of them fill 4096 bytes.
    const std::string block(512, '.');
    for (ssize_t n; (n = ::write(write, block.data(), block.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }
    ::fcntl(write, F_SETFL, 0);  // the writer shares this file description
  }
  ~FullPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // A copy would close the same descriptors twice.
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
};

// The option message is held up by a full standard error pipe, so the
// process is still running when its command line is read.
TEST(Binary, PasswordInAnOptionMessageIsNeitherPrintedNorInCmdline) {
#ifdef NOZZLEFETCH_TEST_EMULATED
  GTEST_SKIP() << "under qemu-user /proc/PID/cmdline shows the emulator's own copy of the "
                  "arguments, which the program cannot reach to conceal the password";
#endif
  // The password reaches a message in two ways, as the value of another option and as bad syntax.
  // The trace shows 8 arguments for the first and 1 for the second.
  for (const Args& args : {withRequired({"--port", "--pw=secret"}), Args{"---pw=secret"}}) {
    SCOPED_TRACE(args.size());
    FullPipe err;
    ASSERT_GT(err.filled, 0u);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The duplicate stays open in the new program, while both original ends close on exec, so the
    // child holds no reading end of its own pipe.
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    std::string program = NOZZLEFETCH_BINARY;
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err.write);
    // With the parent's writing end closed, the read loop below meets the end of the file once the
    // child exits. The -1 keeps the destructor from closing that number again.
    err.write = -1;

    // Sleeping means blocked in its first write, after the arguments were concealed.
    for (int i = 0; i < 1000 && processState(pid) != 'S'; ++i) ::usleep(10000);
    // The polling gives up after 1000 rounds of 10 ms, so the state is checked once more here.
    EXPECT_EQ(processState(pid), 'S');
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments are separated by NULs; spaces make them readable in a failure message.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
    // In the process's own arguments each letter is overwritten, so the six of "secret" become six
    // x, while the printed message shows *** instead.
    EXPECT_NE(cmdline.find("pw=xxxxxx"), std::string::npos) << cmdline;

    std::string output;
    char buffer[4096];
    // Reading must come before waitpid: the child is blocked on the full pipe and can only go on
    // and exit once it is emptied.
    for (ssize_t n; (n = ::read(err.read, buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    // More than the filler must have arrived, or the child wrote nothing. A pipe keeps its order,
    // so cutting the first filled bytes leaves just the child's output.
    ASSERT_GT(output.size(), err.filled);
    output.erase(0, err.filled);
    EXPECT_EQ(output.find("secret"), std::string::npos) << output;
    EXPECT_NE(output.find("pw=***"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace nozzlefetch::cli
