/*
 * Checks how a command line becomes an invocation, meaning the options, the address to dial and
 * the TLS server name, and how passwords are hidden in argv and in text shown to the user. The
 * parsing tests hand parseAndCheck a Capture descriptor and a RecordingLogger and then look at
 * both, because text for the terminal and logged errors leave by separate ways. withRequired adds
 * a user and a password, so that a row spells out just what it is about. The larger tables trace
 * each row by name, so a failure says which one broke.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"

namespace nozzlefetch::cli {
namespace {

using Args = std::vector<std::string>;

// Keeps what is logged in two lists that grow together: levels[i] is the level of lines[i].
class RecordingLogger final : public base::Logger {
 public:
  void print(base::LogLevel level, std::string_view message) override {
    // The message is a view that may not outlive the call, so its text is copied into a string.
    lines.emplace_back(message);
    levels.push_back(level);
  }
  std::vector<base::LogLevel> levels;
  std::vector<std::string> lines;
};

// A file that catches what parseAndCheck writes to its error descriptor.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  // The descriptor and the stream share one file offset, which stands behind the last byte
  // written; without the rewind nothing would be read. If nothing was written the result is empty.
  std::string text() const {
    std::rewind(file_);
    std::string out;
    // c is an int so that EOF stays distinct from the byte 0xff.
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* file_;
};

// The user and password come first, so an option in extra that repeats one of them wins: with
// "--pw=a=b" the password is "a=b" and no longer "p".
Args withRequired(Args extra) {
  Args args{"--user", "u", "--pw", "p"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Beyond user and password just --ip is given, so the other values seen here are defaults. The
// default port 990 must show up in the address but not in the TLS server name.
TEST(ParseAndCheck, Defaults) {
  Capture errors;
  RecordingLogger logger;
  const auto invocation = parseAndCheck(withRequired({"--ip", "192.168.1.5"}), errors.fd(), logger);
  ASSERT_TRUE(invocation.has_value());
  const Options& options = invocation->options;
  EXPECT_EQ(options.user, "u");
  EXPECT_EQ(options.pw, "p");
  EXPECT_EQ(options.out, "./download");
  EXPECT_EQ(options.port, 990);
  EXPECT_FALSE(options.insecureSkipVerify);
  EXPECT_FALSE(options.notui);
  EXPECT_EQ(options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(invocation->address, "192.168.1.5:990");
  EXPECT_EQ(invocation->tls.ServerName, "192.168.1.5");
  EXPECT_FALSE(invocation->tls.InsecureSkipVerify);
  EXPECT_EQ(errors.text(), "");
  EXPECT_TRUE(logger.lines.empty());
}

struct AcceptedCase {
  const char* name;
  Args args;
  std::string address;
  std::string serverName;
  // Looks at options that address and server name do not show; null where those two say enough.
  void (*check)(const Options&);
};

TEST(ParseAndCheck, AcceptedCommandLines) {
  // The rows with "--" and with a stray word put "--port 0" or "--bogus" behind the point where
  // the options end; the address h:990 and the absence of errors show that neither was read.
  const AcceptedCase cases[] = {
      {"ipv6 literal is bracketed, server name is not",
       withRequired({"--ip", "fe80::1"}), "[fe80::1]:990", "fe80::1", nullptr},
      {"port after a space", withRequired({"--ip", "192.168.1.5", "--port", "21"}),
       "192.168.1.5:21", "192.168.1.5", nullptr},
      {"hex port", withRequired({"--ip", "h", "--port", "0x3de"}), "h:990", "h", nullptr},
      {"lowest port", withRequired({"--ip", "h", "--port=1"}), "h:1", "h", nullptr},
      {"highest port", withRequired({"--ip", "h", "--port", "65535"}), "h:65535", "h", nullptr},
      {"host name used as given", withRequired({"-ip=printer.local"}), "printer.local:990",
       "printer.local", nullptr},
      {"zero timeout handed on unchanged", withRequired({"--ip", "h", "--timeout", "0"}), "h:990",
       "h", [](const Options& o) { EXPECT_EQ(o.timeout.count(), 0); }},
      {"compound timeout", withRequired({"--ip", "h", "-timeout=1m30s"}), "h:990", "h",
       [](const Options& o) { EXPECT_EQ(o.timeout, std::chrono::seconds(90)); }},
      {"booleans alone mean true", withRequired({"--ip", "h", "--notui", "-insecure-skip-verify"}),
       "h:990", "h",
       [](const Options& o) {
         // One switch was given with two dashes and the other with one: both spellings must work.
         EXPECT_TRUE(o.notui);
         EXPECT_TRUE(o.insecureSkipVerify);
       }},
      {"boolean with =false", withRequired({"--ip", "h", "--notui", "--notui=false"}), "h:990",
       "h", [](const Options& o) { EXPECT_FALSE(o.notui); }},
      {"last repeated option wins", withRequired({"--ip", "a", "--ip", "b", "--out", "x", "-out=y"}),
       "b:990", "b", [](const Options& o) { EXPECT_EQ(o.out, "y"); }},
      {"value that looks like an option",
       {"--user", "-x", "--pw", "p", "--ip", "h"}, "h:990", "h",
       [](const Options& o) { EXPECT_EQ(o.user, "-x"); }},
      {"first = splits name and value", withRequired({"--ip", "h", "--pw=a=b"}), "h:990", "h",
       [](const Options& o) { EXPECT_EQ(o.pw, "a=b"); }},
      {"-- ends the options", withRequired({"--ip", "h", "--", "--port", "0"}), "h:990", "h",
       nullptr},
      {"extra arguments are ignored", withRequired({"--ip", "h", "extra", "--bogus"}), "h:990",
       "h", nullptr},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture errors;
    RecordingLogger logger;
    const auto invocation = parseAndCheck(c.args, errors.fd(), logger);
    ASSERT_TRUE(invocation.has_value());
    EXPECT_EQ(invocation->address, c.address);
    EXPECT_EQ(invocation->tls.ServerName, c.serverName);
    // Holds for each row, so the TLS setting follows the option whether it was given or not.
    EXPECT_EQ(invocation->tls.InsecureSkipVerify, invocation->options.insecureSkipVerify);
    if (c.check != nullptr) c.check(invocation->options);
    EXPECT_EQ(errors.text(), "");
    EXPECT_TRUE(logger.lines.empty());
  }
}

// "-5" is a well-formed number that begins with a dash: it is taken as the value of --port and
// then refused for its range. That is why it is logged as an error and nothing goes to the
// descriptor.
TEST(ParseAndCheck, PortOutsideRangeIsLoggedWithoutUsage) {
  Capture errors;
  RecordingLogger logger;
  EXPECT_FALSE(parseAndCheck(withRequired({"--ip", "h", "--port", "-5"}), errors.fd(), logger));
  EXPECT_EQ(errors.text(), "");
  EXPECT_EQ(logger.lines, std::vector<std::string>{"invalid --port: -5"});
  EXPECT_EQ(logger.levels, std::vector<base::LogLevel>{base::LogLevel::kError});
}

struct ConcealCase {
  const char* name;
  Args args;
  Args expected;
};

// A password is overwritten in place, one x for each byte, so "secret" becomes "xxxxxx" and "bb"
// becomes "xx". A separate argument counts only where the parser would take it as the password: in
// "--user --pw --pw s" the first --pw is the user's name and s is hidden.
TEST(ConcealPasswords, OverwritesOnlyWhatIsReadAsPassword) {
  const ConcealCase cases[] = {
      {"equals form keeps the name", {"--pw=secret", "--ip", "h"}, {"--pw=xxxxxx", "--ip", "h"}},
      {"separate argument", {"-pw", "secret"}, {"-pw", "xxxxxx"}},
      {"every repetition", {"--pw", "a", "--pw=bb"}, {"--pw", "x", "--pw=xx"}},
      {"--pw as another option's value", {"--user", "--pw", "--pw", "s"},
       {"--user", "--pw", "--pw", "x"}},
      {"empty value", {"--pw="}, {"--pw="}},
      {"read before a parse failure", {"--pw", "s", "--bogus", "--pw", "t"},
       {"--pw", "x", "--bogus", "--pw", "t"}},
      {"after the end of the options", {"--ip", "h", "--", "--pw", "s"},
       {"--ip", "h", "--", "--pw", "s"}},
      {"equals form as another option's value", {"--port", "--pw=secret"},
       {"--port", "--pw=xxxxxx"}},
      {"equals form with three dashes", {"---pw=secret"}, {"---pw=xxxxxx"}},
      {"equals form after a parse failure", {"--bogus", "-pw=s", "x", "--pw=t"},
       {"--bogus", "-pw=x", "x", "--pw=x"}},
      {"other names left alone", {"--pwd=s", "--user=--pw=s", "--pw"},
       {"--pwd=s", "--user=--pw=s", "--pw"}},
  };
  for (const ConcealCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    // argv gets one pointer for each argument and no closing null, so concealPasswords must take
    // its bound from the first parameter.
    for (const std::string& arg : c.args) storage.emplace_back(arg.begin(), arg.end());
    for (auto& buffer : storage) {
      // The NUL goes in before data() is taken, since push_back may move the buffer and leave the
      // pointer dangling.
      buffer.push_back('\0');
      argv.push_back(buffer.data());
    }
    concealPasswords(c.args, argv.data());
    Args result(argv.begin(), argv.end());
    EXPECT_EQ(result, c.expected);
  }
}

// "--user --pw=secret" takes "--pw=secret" as the user name.
TEST(ShownUser, HidesAPasswordAssignmentLikeOptionMessages) {
  // At least one dash and exactly "pw=" are needed, so "pw=secret" and "--pwd=secret" stay
  // readable. The mask is three stars whatever the length, and it covers all that follows the
  // first "=": "---pw=a=b" becomes "---pw=***". An empty value has nothing to hide.
  const std::pair<std::string, std::string> cases[] = {
      {"--pw=secret", "--pw=***"},   {"-pw=secret", "-pw=***"},
      {"---pw=a=b", "---pw=***"},    {"--pw=", "--pw="},
      {"user", "user"},              {"--pwd=secret", "--pwd=secret"},
      {"pw=secret", "pw=secret"},    {"--ip=10.0.0.2", "--ip=10.0.0.2"},
  };
  for (const auto& [user, shown] : cases) EXPECT_EQ(shownUser(user), shown) << user;
}

}  // namespace
}  // namespace nozzlefetch::cli
