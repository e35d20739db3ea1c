#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/time_point.h"

namespace nozzlefetch::cli {

/// "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line feed unless
/// the message already ends with one.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view message);

/// The journal's form: a "<N>" syslog priority ("<3>" error, "<4>" warning,
/// "<6>" info) instead of the date, which the journal stamps itself, then the
/// message and a line feed. Every line the journal will see starts with the
/// prefix: a long message is cut into several lines, and a line feed or NUL
/// inside it starts a new one, so no text of the message can set a priority.
std::string journalLine(base::LogLevel level, std::string_view message);

/// Whether `fd` is the stream that `journalStream` names, a JOURNAL_STREAM
/// value "DEVICE:INODE" (decimal). False for a null, malformed or other value,
/// so an inherited variable does not follow a redirected stream.
bool isJournalStream(int fd, const char* journalStream);

/// How a StreamLogger frames its lines.
enum class LineFormat { kDated, kJournal };

/// Writes each message as one log line to a descriptor in a single write(2)
/// (retried on short writes and EINTR); to a terminal outside a UTF-8 locale
/// with its non-ASCII bytes as \xNN. Safe to call from any thread.
class StreamLogger final : public base::Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit StreamLogger(int fd, LineFormat format = LineFormat::kDated,
                        Clock clock = &base::TimePoint::wallNow);
  void print(base::LogLevel level, std::string_view message) override;
  /// From now on a write to a terminal never waits for it (see writeAll).
  void neverWaitForTerminal();

 private:
  int fd_;
  bool asciiOnly_;
  bool terminalNeverWaits_ = false;
  LineFormat format_;
  Clock clock_;
  std::mutex mutex_;
};

/// The process-wide logger, writing to standard error: journal lines when
/// standard error is the journal's stream (JOURNAL_STREAM), dated otherwise.
StreamLogger& processLogger();

}  // namespace nozzlefetch::cli
