#pragma once

#include <cstddef>
#include <span>

#include "base/result.h"

namespace nozzlefetch::ftp {

/// A byte stream of one transfer: read until 0 (end of stream), then close.
class DataStream {
 public:
  virtual ~DataStream() = default;
  /// Up to buffer.size() bytes; 0 means end of stream. Blocks.
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
  /// Closes the data connection and reads the server's final reply (226).
  /// Called once; the destructor closes without waiting if it was not.
  virtual base::Status close() = 0;
};

}  // namespace nozzlefetch::ftp
