#pragma once

// Whether a folder's listing is taken: each listing is judged by its own
// readings alone, never by what the server did with other listings or files.

#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "downloader/ftp_client.h"
#include "ftp/entry.h"

namespace nozzlefetch::downloader {

/// Readings of one listing that ends without close_notify before its folder
/// fails: a cut is rare, so two of three agree unless the link keeps failing.
inline constexpr int kMaxReadings = 3;

/// Whether two readings of one folder show the same content: the same names
/// with the same kinds, in any order, each as often. Sizes may differ (a
/// file that grows while the folder is read); "." and ".." and empty names
/// are not content.
bool sameNames(const std::vector<ftp::Entry>& a, const std::vector<ftp::Entry>& b);

/// The entries of `dir` from a listing that is whole as far as can be told.
/// One that ended with close_notify is taken at once. Without it the folder
/// is read again until two readings agree (sameNames), each compared with
/// every one before it, at most kMaxReadings times; the last reading is
/// taken, with its sizes. A reading whose data connection broke is made once
/// more, when the client offers it (ListAgain); a second such break fails.
base::Result<std::vector<ftp::Entry>> readListing(std::stop_token ctx, FTPClient& client,
                                                  const std::string& dir);

}  // namespace nozzlefetch::downloader
