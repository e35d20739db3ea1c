#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "downloader/event.h"
#include "downloader/ftp_client.h"
#include "ftp/entry.h"
#include "ftp/stream.h"

namespace nozzlefetch::downloader::testing {

/// A remote file as the fake serves it.
struct FakeFile {
  FakeFile() = default;
  FakeFile(std::string c, std::size_t bytesPerRead = 7)  // NOLINT
      : content(std::move(c)), chunk(bytesPerRead) {}
  FakeFile&& failClose(std::string message) && {
    closeError = base::Error(std::move(message));
    return std::move(*this);
  }
  FakeFile&& failRead(std::string message) && {
    readError = base::Error(std::move(message));
    return std::move(*this);
  }

  std::string content;
  std::size_t chunk = 7;                       // bytes per read
  std::optional<base::Error> closeError;       // the final reply fails
  std::optional<base::Error> readError;        // after the first chunk
  std::function<void(std::size_t)> onRead;     // called with the read index
};

class FakeStream final : public ftp::DataStream {
 public:
  FakeStream(const FakeFile& file, bool* closed) : file_(file), closed_(closed) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (file_.onRead) file_.onRead(reads_);
    ++reads_;
    if (file_.readError && reads_ > 1) return *file_.readError;
    const std::size_t n =
        std::min({buffer.size(), file_.chunk, file_.content.size() - position_});
    std::copy_n(file_.content.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }
  base::Status close() override {
    *closed_ = true;
    if (file_.closeError) return *file_.closeError;
    return {};
  }

 private:
  const FakeFile& file_;
  bool* closed_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
};

/// An in-memory server: listings by path, files by path, and a record of
/// every request in order.
class FakeClient final : public FTPClient {
 public:
  std::map<std::string, std::vector<ftp::Entry>> listings;
  /// Whether the `listings` end with close_notify.
  bool closeNotify = true;
  /// Readings of a path served one per List before its `listings` entry;
  /// an error among them is a reading whose data connection broke.
  std::map<std::string, std::deque<base::Result<ftp::Listing>>> readings;
  /// Whether the control connection is in step after a broken reading.
  bool inStep = true;
  std::map<std::string, base::Error> listErrors;
  std::map<std::string, FakeFile> files;
  std::map<std::string, base::Error> retrErrors;
  /// Folder links, path to target, followed the way a server that lists a
  /// link as a folder follows them.
  std::map<std::string, std::string> links;
  std::function<void(const std::string&)> onList;
  std::vector<std::string> requests;  // "LIST /x", "RETR /y"
  bool lastStreamClosed = false;
  /// How many failed retrievals the connection still offers one more try.
  int earlyCloseRetries = 0;

  base::Result<ftp::Listing> List(const std::string& path) override {
    requests.push_back("LIST " + path);
    listBroke_ = false;
    if (onList) onList(path);
    const std::string target = resolve(path);
    if (auto it = listErrors.find(target); it != listErrors.end()) return it->second;
    if (auto it = readings.find(target); it != readings.end() && !it->second.empty()) {
      base::Result<ftp::Listing> next = std::move(it->second.front());
      it->second.pop_front();
      listBroke_ = !next.ok();
      return next;
    }
    if (auto it = listings.find(target); it != listings.end()) {
      return ftp::Listing{it->second, closeNotify};
    }
    return base::Error("550 no such directory");
  }

  base::Result<std::unique_ptr<ftp::DataStream>> Retr(const std::string& path) override {
    requests.push_back("RETR " + path);
    const std::string target = resolve(path);
    if (auto it = retrErrors.find(target); it != retrErrors.end()) return it->second;
    auto it = files.find(target);
    if (it == files.end()) return base::Error("550 no such file");
    lastStreamClosed = false;
    return std::unique_ptr<ftp::DataStream>(
        std::make_unique<FakeStream>(it->second, &lastStreamClosed));
  }

  bool RetryWithoutEarlyClose() override {
    if (earlyCloseRetries == 0) return false;
    --earlyCloseRetries;
    return true;
  }

  bool ListAgain() const override { return listBroke_ && inStep; }

  /// `path` with every link on it replaced by its target.
  std::string resolve(const std::string& path) const {
    std::string at;  // "" is "/" here, so that "/name" can be appended
    for (std::size_t pos = 0; pos < path.size();) {
      const std::size_t next = std::min(path.find('/', pos + 1), path.size());
      at += path.substr(pos, next - pos);
      if (auto it = links.find(at); it != links.end()) at = it->second == "/" ? "" : it->second;
      pos = next;
    }
    return at.empty() ? "/" : at;
  }

  int listCount() const {
    return static_cast<int>(requests.size()) - retrCount();
  }

  int retrCount() const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const std::string& r) {
      return r.rfind("RETR ", 0) == 0;
    }));
  }

 private:
  bool listBroke_ = false;
};

inline ftp::Entry file(std::string name, uint64_t size) {
  return ftp::Entry{std::move(name), ftp::EntryKind::File, size, {}};
}
inline ftp::Entry folder(std::string name) {
  return ftp::Entry{std::move(name), ftp::EntryKind::Folder, 0, {}};
}
inline ftp::Entry link(std::string name) {
  return ftp::Entry{std::move(name), ftp::EntryKind::Link, 0, {}};
}

class CaptureLogger final : public base::Logger {
 public:
  void print(base::LogLevel level, std::string_view message) override {
    lines.emplace_back(message);
    levels.push_back(level);
  }
  std::vector<std::string> lines;
  std::vector<base::LogLevel> levels;  // one per line
};

inline std::vector<Event> drain(EventQueue& queue) {
  std::vector<Event> out;
  while (auto event = queue.tryReceive()) out.push_back(std::move(*event));
  return out;
}

}  // namespace nozzlefetch::downloader::testing
