#include "cli/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/locale.h"
#include "base/strings.h"
#include "cli/write_all.h"

namespace nozzlefetch::cli {
namespace {

void appendMessage(std::string& line, std::string_view message) {
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
}

// The syslog priorities the journal reads from a line's start.
const char* priorityPrefix(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::kError: return "<3>";
    case base::LogLevel::kWarning: return "<4>";
    case base::LogLevel::kInfo: break;
  }
  return "<6>";
}

// The journal cuts a longer line (LineMax=, 48K by default) and reads a
// priority from the start of the rest, which a server's text would then
// choose; a long message therefore goes out as several prefixed lines.
constexpr std::size_t kJournalLineBytes = 4096;

// One whole decimal number, nothing before or after it.
bool parseDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string logLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = prefix;
  appendMessage(line, message);
  return line;
}

std::string journalLine(base::LogLevel level, std::string_view message) {
  const std::string_view prefix = priorityPrefix(level);
  // The message's own last line feed ends its last line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string lines;
  lines.reserve(message.size() + prefix.size() + 1);
  do {
    std::size_t length = std::min(message.size(), kJournalLineBytes);
    const std::size_t stop = message.substr(0, length).find_first_of(std::string_view("\n\0", 2));
    if (stop != std::string_view::npos) {
      length = stop;
    } else if (length < message.size()) {
      // Not inside a UTF-8 sequence (at most four bytes), so each line stays
      // readable text.
      const auto continues = [&](std::size_t at) {
        return (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80;
      };
      std::size_t cut = length;
      while (cut > length - 3 && continues(cut)) --cut;
      if (!continues(cut)) length = cut;
    }
    lines.append(prefix);
    lines.append(message.substr(0, length));
    lines += '\n';
    message.remove_prefix(length + (stop != std::string_view::npos ? 1 : 0));
  } while (!message.empty());
  return lines;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!parseDecimal(value.substr(0, colon), device) ||
      !parseDecimal(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<uint64_t>(info.st_dev) == device &&
         static_cast<uint64_t>(info.st_ino) == inode;
}

StreamLogger::StreamLogger(int fd, LineFormat format, Clock clock)
    : fd_(fd), asciiOnly_(base::isAsciiTerminal(fd)), format_(format), clock_(std::move(clock)) {}

void StreamLogger::print(base::LogLevel level, std::string_view message) {
  std::string line =
      format_ == LineFormat::kJournal ? journalLine(level, message) : logLine(clock_(), message);
  // Names and replies in the message may hold any byte of UTF-8.
  if (asciiOnly_) line = base::escapeNonAscii(line);
  std::lock_guard lock(mutex_);
  writeAll(fd_, line, terminalNeverWaits_);
}

void StreamLogger::neverWaitForTerminal() {
  std::lock_guard lock(mutex_);
  terminalNeverWaits_ = true;
}

StreamLogger& processLogger() {
  static StreamLogger logger(STDERR_FILENO,
                             isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))
                                 ? LineFormat::kJournal
                                 : LineFormat::kDated);
  return logger;
}

}  // namespace nozzlefetch::cli
