#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "ftp/entry.h"
#include "ftp/stream.h"

namespace nozzlefetch::downloader {

/// What the engine needs of the connection. Used by one thread at a time.
class FTPClient {
 public:
  virtual ~FTPClient() = default;
  /// The entries of a remote directory (may include ".", ".." and empty
  /// names) and whether the listing ended with close_notify.
  virtual base::Result<ftp::Listing> List(const std::string& path) = 0;
  /// A stream of the file's content from offset 0; the caller reads and closes it.
  virtual base::Result<std::unique_ptr<ftp::DataStream>> Retr(const std::string& path) = 0;
  /// The last retrieval failed; true when it deserves one more try because
  /// the connection changed how it retrieves (see ftp::Connection).
  virtual bool RetryWithoutEarlyClose() { return false; }
  /// The last listing failed once its data had begun to flow (the data
  /// connection broke, or the final reply was 4xx) and the control
  /// connection is still in step: one more reading may succeed.
  virtual bool ListAgain() const { return false; }
};

}  // namespace nozzlefetch::downloader
