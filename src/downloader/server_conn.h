#pragma once

#include <memory>
#include <string>
#include <vector>

#include "downloader/ftp_client.h"
#include "ftp/client.h"

namespace nozzlefetch::downloader {

/// Makes a logged-in FTPS connection an FTPClient. Does not own the
/// connection (the run driver opens and quits it) and adds nothing: no lock,
/// no retry, no time-out of its own.
class FTPServerConn final : public FTPClient {
 public:
  explicit FTPServerConn(ftp::Connection& conn) : Conn(conn) {}

  base::Result<ftp::Listing> List(const std::string& path) override;
  /// Always from offset 0: nothing is resumed.
  base::Result<std::unique_ptr<ftp::DataStream>> Retr(const std::string& path) override;
  bool RetryWithoutEarlyClose() override { return Conn.RetryWithoutEarlyClose(); }
  bool ListAgain() const override { return Conn.ListAgain(); }

  ftp::Connection& Conn;
};

}  // namespace nozzlefetch::downloader
