/*
 * Passes listings and retrievals to the held connection and returns its result, error included,
 * unchanged.
 */
#include "downloader/server_conn.h"

namespace nozzlefetch::downloader {

base::Result<ftp::Listing> FTPServerConn::List(const std::string& path) {
  return Conn.List(path);
}

base::Result<std::unique_ptr<ftp::DataStream>> FTPServerConn::Retr(const std::string& path) {
  return Conn.Retr(path);
}

}  // namespace nozzlefetch::downloader
