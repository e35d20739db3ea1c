#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"
#include "base/time_point.h"

namespace nozzlefetch::downloader {

/// The text tag of an Event.
using EventKind = std::string;

namespace kind {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kListStart = "list_start";
inline constexpr std::string_view kScanDone = "scan_done";
inline constexpr std::string_view kFileStart = "file_start";
inline constexpr std::string_view kFileProgress = "file_progress";
inline constexpr std::string_view kFileDone = "file_done";
inline constexpr std::string_view kFileSkipped = "file_skipped";
inline constexpr std::string_view kFileFailed = "file_failed";
inline constexpr std::string_view kDone = "done";
}  // namespace kind

/// One progress record of the engine; passed and queued by value.
struct Event {
  EventKind Kind{};
  base::TimePoint Time{};
  std::string Message{};
  std::string Path{};
  std::optional<base::Error> Error{};  // never set by the engine
  int32_t FilesFound = 0;
  int32_t Directories = 0;
  int32_t Downloaded = 0;
  int32_t Skipped = 0;
  int32_t Failed = 0;
  uint64_t TotalBytes = 0;
  uint64_t DoneBytes = 0;
  uint64_t CurrentBytes = 0;
  uint64_t CurrentTotal = 0;
  uint64_t CurrentFileSize = 0;  // never set by the engine
};

/// The totals of one pass.
struct Summary {
  int32_t FilesFound = 0;
  int32_t Downloaded = 0;
  int32_t Skipped = 0;
  int32_t Failed = 0;
  std::string OutDir{};
  int32_t Directories = 0;
  uint64_t TotalBytes = 0;
  uint64_t DoneBytes = 0;
};

/// The event queue: the engine sends without waiting, a full queue drops.
using EventQueue = base::BoundedQueue<Event>;

}  // namespace nozzlefetch::downloader
