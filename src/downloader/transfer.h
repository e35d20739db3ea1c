#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time_point.h"
#include "downloader/event.h"
#include "downloader/ftp_client.h"
#include "downloader/paths.h"
#include "ftp/stream.h"

namespace nozzlefetch::downloader {

/// A monotonic-capable clock; tests pass a fake so they never sleep.
using Clock = std::function<base::TimePoint()>;

/// Progress events of one transfer come at most this often, plus the chunk
/// that completes the listed size.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

/// One read/write chunk of a transfer.
inline constexpr std::size_t kCopyBufferSize = 32 * 1024;

/// The default suffix of the temporary file beside a target.
inline constexpr std::string_view kPartSuffix = ".part";

/// A reader over one transfer's remote stream that checks the cancellation
/// before each read and reports progress on the event queue (when present).
struct progressReader {
  std::stop_token ctx;
  ftp::DataStream* reader = nullptr;
  std::string remotePath;
  uint64_t total = 0;
  uint64_t current = 0;
  uint64_t doneBefore = 0;
  uint64_t totalBytes = 0;
  EventQueue* events = nullptr;
  base::TimePoint lastEmit;
  Clock clock;

  /// Bytes placed in `buffer` (0 at end of stream), or the stream's error,
  /// or the cancellation when a stop was requested.
  base::Result<std::size_t> Read(std::span<char> buffer);
};

/// How one planned file ended: skipped (local copy kept) or transferred, the
/// bytes to add to the run's DoneBytes, or the error that failed it.
struct DownloadOutcome {
  bool Skipped = false;
  uint64_t Bytes = 0;
  std::optional<base::Error> Err;
};

/// Folders whose replacing renames still await their flush: one flush per
/// folder when the pass goes on to a file in another folder, or ends,
/// instead of one per file. Each file's data is on disk before its rename,
/// so until then a power cut can only bring back the old copy.
class FolderFlushes {
 public:
  /// `sync` flushes an open folder (::fsync when empty): 0 or -1 with errno.
  explicit FolderFlushes(std::function<int(int)> sync = {}) : sync_(std::move(sync)) {}
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;
  ~FolderFlushes() { flush(); }

  /// A rename in `folder` replaced a copy; flushes the folder noted before
  /// when it is another one.
  void add(const std::string& folder);
  /// Flushes the folder noted, if any. A failure is not reported: the data
  /// is safe, and at worst the old copy comes back after a power cut.
  void flush();

 private:
  std::function<int(int)> sync_;
  std::string pending_;
};

/// Knobs that the pass and tests set; the defaults give the plain behaviour.
struct TransferOptions {
  /// Name of the temporary file beside the target; empty for "NAME.part".
  /// The pass picks another when the remote directory itself lists
  /// "NAME.part" (in any letter case) or when that name would be too long.
  std::string PartName;
  /// Where a file this tool did not make stands at that name, the next free
  /// "NAME.part.N" is taken, never one of these caseFoldKeys of the folder's
  /// listed names (none when null), within `NameMax` bytes.
  const std::vector<std::string>* ListedKeys = nullptr;
  std::size_t NameMax = 255;
  /// Whether another name of its folder has this name's caseFoldKey: a disk
  /// that ignores letter case keeps those names as one file.
  bool FoldCheck = false;
  /// Those of them listed before this one, which are mirrored first.
  std::vector<std::string> FoldedBefore;
  Clock clock = &base::TimePoint::now;
  /// Flushes around a rename that replaces an existing copy: the file's data
  /// before (::fdatasync when empty), its folder after (::fsync when empty),
  /// at once or, given `folderFlushes`, through it. Both return 0 or -1 with
  /// errno set.
  std::function<int(int)> syncData;
  std::function<int(int)> syncFolder;
  FolderFlushes* folderFlushes = nullptr;
  /// The pass's view of local folders' names for the FoldCheck; one of the
  /// call's own when null.
  LocalNames* localNames = nullptr;
  /// Called each time a file at NAME.part was opened, just before it is
  /// locked: tests race another writer there.
  std::function<void()> beforePartLock;
};

/// The extended attribute that marks a temporary file of this tool from its
/// creation until just before it is renamed into place.
inline constexpr const char* kPartMark = "user.nozzlefetch.part";

/// Fetches `remotePath` into its place under `outDir` through a temporary
/// sibling that is renamed over the target only when the copy, the server's
/// final reply and the local close all succeeded and at least `size` bytes
/// arrived; removed on any failure. The temporary file is always one this
/// call created, never a leftover found there, and it is locked while it is
/// written, so a second writer of the same path fails instead of mixing its
/// bytes in. A leftover is removed only when it carries kPartMark (an
/// interrupted run's); anything else at that name is left alone and another
/// name taken. Skips the file when the local copy already has `size`
/// bytes, unless that copy belongs to another name (FoldCheck) or is itself
/// an unfinished temporary file.
DownloadOutcome downloadFile(std::stop_token ctx, FTPClient& client, const std::string& remotePath,
                             const std::string& outDir, uint64_t size, uint64_t doneBefore,
                             uint64_t totalBytes, EventQueue* events,
                             const TransferOptions& options = {});

}  // namespace nozzlefetch::downloader
