#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "cli/advice.h"
#include "cli/logger.h"
#include "cli/summary.h"
#include "ftp/errors.h"

namespace nozzlefetch::cli {
namespace {

// Reads what is in the pipe right now (the writers here are done).
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < sizeof buffer) break;
  }
  return text;
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Sets TZ for one test and restores the previous zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (previous_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", previous_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string previous_;
};

std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                          int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&fields));
}

TEST(LogLine, LocalTimePrefixAndSingleLineFeed) {
  const ZoneGuard zone("EET-2");  // UTC+2 all year: the prefix must be local time
  const auto when = utc(2026, 12, 31, 22, 4, 5) + std::chrono::milliseconds(999);
  EXPECT_EQ(logLine(when, "invalid --port: 0"), "2027/01/01 00:04:05 invalid --port: 0\n");
  EXPECT_EQ(logLine(when, "ends with a line feed\n"), "2027/01/01 00:04:05 ends with a line feed\n");
  EXPECT_EQ(logLine(when, ""), "2027/01/01 00:04:05 \n");
  EXPECT_EQ(logLine(when, "two\n\n"), "2027/01/01 00:04:05 two\n\n");
}

TEST(StreamLogger, DatedLinesWhateverTheLevel) {
  const ZoneGuard zone("UTC0");
  Pipe pipe;
  StreamLogger logger(pipe.writer(), LineFormat::kDated, [] { return utc(2026, 3, 4, 5, 6, 7); });
  base::logf(&logger, base::LogLevel::kError, "FTPS login failed for user %s: %s", "\"bob\"",
             "530 denied");
  logger.print(base::LogLevel::kWarning, "dump failed: context canceled\n");
  EXPECT_EQ(drain(pipe.reader()),
            "2026/03/04 05:06:07 FTPS login failed for user \"bob\": 530 denied\n"
            "2026/03/04 05:06:07 dump failed: context canceled\n");
}

TEST(StreamLogger, JournalLinesCarryThePriorityInsteadOfTheDate) {
  Pipe pipe;
  StreamLogger logger(pipe.writer(), LineFormat::kJournal);
  logger.print(base::LogLevel::kError, "dump failed: context canceled");
  logger.print(base::LogLevel::kWarning, "download failed for \"/a\": 550 nope\n");
  logger.print(base::LogLevel::kInfo, "FTPS quit failed: 500 no");
  logger.print(base::LogLevel::kInfo, "");
  EXPECT_EQ(drain(pipe.reader()),
            "<3>dump failed: context canceled\n"
            "<4>download failed for \"/a\": 550 nope\n"
            "<6>FTPS quit failed: 500 no\n"
            "<6>\n");
}

// The journal cuts an overlong line and reads a priority at the start of the
// rest, and starts a new line at a line feed or NUL: a server's name placed
// there must not choose its own priority, so every line carries ours.
TEST(JournalLine, NoTextOfTheMessageStartsALine) {
  const std::string head = "skipping unsupported FTP entry \"/";
  // The name reaches the cut after 4096 bytes with "<0>".
  const std::string longName = head + std::string(4096 - head.size(), 'a') + "<0>forged\"";
  const std::string accents(4095, 'a');
  struct Case {
    const char* name;
    std::string message;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"cut where the name says <0>", longName,
       "<4>" + longName.substr(0, 4096) + "\n<4><0>forged\"\n"},
      {"no cut inside a UTF-8 sequence", accents + "\xc3\xbc" + "x",
       "<4>" + accents + "\n<4>\xc3\xbc" + "x\n"},
      {"cut after a whole sequence", accents.substr(1) + "\xc3\xbc" + "x",
       "<4>" + accents.substr(1) + "\xc3\xbc\n<4>x\n"},
      // The euro sign: the cut would fall after its first two bytes.
      {"no cut inside a three-byte sequence", accents.substr(1) + "\xe2\x82\xac" + "x",
       "<4>" + accents.substr(1) + "\n<4>\xe2\x82\xac" + "x\n"},
      // U+1F600: the cut would fall before its last byte.
      {"no cut inside a four-byte sequence", accents.substr(2) + "\xf0\x9f\x98\x80" + "x",
       "<4>" + accents.substr(2) + "\n<4>\xf0\x9f\x98\x80" + "x\n"},
      {"line feed inside", "download failed for a\n<0>b: 550",
       "<4>download failed for a\n<4><0>b: 550\n"},
      {"NUL inside", std::string("a\0<0>b\n", 7), "<4>a\n<4><0>b\n"},
      {"a whole line, no cut", std::string(4096, 'x'), "<4>" + std::string(4096, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journalLine(base::LogLevel::kWarning, c.message), c.lines);
  }
}

// JOURNAL_STREAM counts only when it names the very stream: values that are
// malformed or name another file leave the dated format in place.
TEST(IsJournalStream, OnlyTheExactDeviceAndInode) {
  Pipe pipe;
  struct stat info {};
  ASSERT_EQ(::fstat(pipe.writer(), &info), 0);
  const std::string dev = std::to_string(info.st_dev);
  const std::string ino = std::to_string(info.st_ino);
  struct Case {
    const char* name;
    std::string value;
    bool journal;
  };
  const std::vector<Case> cases = {
      {"this stream", dev + ":" + ino, true},
      {"another inode", dev + ":" + std::to_string(info.st_ino + 1), false},
      {"another device", std::to_string(info.st_dev + 1) + ":" + ino, false},
      {"fields swapped", ino + ":" + dev, false},
      {"empty", "", false},
      {"no colon", dev + ino, false},
      {"empty inode", dev + ":", false},
      {"signed", "+" + dev + ":" + ino, false},
      {"trailing text", dev + ":" + ino + "x", false},
      {"third field", dev + ":" + ino + ":0", false},
      {"beyond 64 bits", dev + ":" + ino + "00000000000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isJournalStream(pipe.writer(), c.value.c_str()), c.journal) << c.value;
  }
  EXPECT_FALSE(isJournalStream(pipe.writer(), nullptr));
  EXPECT_FALSE(isJournalStream(-1, (dev + ":" + ino).c_str()));
}

// The command that saves the printer's certificate names the address that
// was tried, a link-local zone included; anything a shell would read
// differently is replaced by a placeholder.
TEST(ConnectFailureText, UntrustedCertificateCommandNamesTheAddress) {
  const base::Error untrusted(
      "tls handshake: certificate verify failed",
      std::error_code(18 /* self-signed */, ftp::certificateCategory()));
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"192.168.1.5:990", "192.168.1.5:990"},
      {"[fe80::1234%eth0]:990", "[fe80::1234%eth0]:990"},
      {"printer.local:990", "printer.local:990"},
      {"a$(b):990", "PRINTER:990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string text = connectFailureText(untrusted, c.address);
    EXPECT_NE(text.find(std::string("openssl s_client -connect ") + c.shown + " -showcerts"),
              std::string::npos)
        << text;
  }
}

TEST(PrintSummary, SixLinesByteForByte) {
  downloader::Summary summary;
  summary.FilesFound = 1234;
  summary.Downloaded = 3;
  summary.Skipped = 1230;
  summary.Failed = 1;
  summary.OutDir = "/home/u/druck %s 100%";
  summary.Directories = 17;
  summary.TotalBytes = 99;
  summary.DoneBytes = 42;
  Pipe pipe;
  printSummary(summary, pipe.writer());
  EXPECT_EQ(drain(pipe.reader()),
            "Summary:\n"
            "  Dateien gefunden: 1234\n"
            "  Heruntergeladen:   3\n"
            "  Uebersprungen:     1230\n"
            "  Fehlgeschlagen:    1\n"
            "  Zielordner:        /home/u/druck %s 100%\n");
}

}  // namespace
}  // namespace nozzlefetch::cli
