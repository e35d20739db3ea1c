#include "downloader/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "downloader/dump_internal.h"
#include "downloader/paths.h"

namespace nozzlefetch::downloader {
namespace {

constexpr unsigned kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

base::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::wrap(std::string(op) + " " + path, base::errnoError(errnum));
}

/// The temporary file of one transfer. Removed when the guard goes away
/// unless commit() moved it over the target.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  // O_NOFOLLOW: a symbolic link planted at NAME.part must not redirect the write.
  base::Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd_ < 0) return pathError("open", path_, errno);
    return {};
  }

  base::Status writeAll(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return pathError("write", path_, errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }

  base::Status close() {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports an error, so
    // it is never retried.
    if (::close(fd) != 0) return pathError("close", path_, errno);
    return {};
  }

  // No fsync: the rename is atomic against a crash of this process, and a
  // per-file flush would dominate the time of trees of small files.
  base::Status commitAs(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int errnum = errno;
      return base::Error::wrap("rename " + path_ + " " + target, base::errnoError(errnum));
    }
    committed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

struct CopyResult {
  uint64_t bytes = 0;
  std::optional<base::Error> err;
};

CopyResult copyInto(PartFile& part, progressReader& reader) {
  CopyResult result;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  while (true) {
    base::Result<std::size_t> got = reader.Read(std::span<char>(buffer.get(), kCopyBufferSize));
    if (!got.ok()) {
      result.err = std::move(got).takeError();
      return result;
    }
    if (*got == 0) return result;
    base::Status wrote = part.writeAll(buffer.get(), *got);
    if (!wrote.ok()) {
      result.err = std::move(wrote).takeError();
      return result;
    }
    result.bytes += *got;
  }
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

DownloadOutcome failed(base::Error error, uint64_t bytes = 0) {
  return DownloadOutcome{false, bytes, std::move(error)};
}

}  // namespace

base::Result<std::size_t> progressReader::Read(std::span<char> buffer) {
  if (ctx.stop_requested()) return base::cancelledError();
  base::Result<std::size_t> got = reader->read(buffer);
  if (!got.ok() || *got == 0) return got;
  current += *got;

  const base::TimePoint now = clock ? clock() : base::TimePoint::now();
  const bool due = !lastEmit.isSet() || now.since(lastEmit) >= kProgressInterval;
  if (due || current == total) {
    lastEmit = now;
    Event event;
    event.Kind = std::string(kind::kFileProgress);
    event.Time = now;
    event.Path = remotePath;
    event.TotalBytes = totalBytes;
    event.DoneBytes = doneBefore + current;
    event.CurrentBytes = current;
    event.CurrentTotal = total;
    emit(events, std::move(event));
  }
  return got;
}

DownloadOutcome downloadFile(std::stop_token ctx, FTPClient& client, const std::string& remotePath,
                             const std::string& outDir, uint64_t size, uint64_t doneBefore,
                             uint64_t totalBytes, EventQueue* events,
                             const TransferOptions& options) {
  base::Result<std::string> target = localPath(outDir, remotePath);
  if (!target.ok()) return failed(std::move(target).takeError());

  Event start;
  start.Kind = std::string(kind::kFileStart);
  start.Time = options.clock ? options.clock() : base::TimePoint::now();
  start.Path = remotePath;
  start.TotalBytes = totalBytes;
  start.DoneBytes = doneBefore;
  start.CurrentTotal = size;
  emit(events, std::move(start));

  if (sameSize(*target, size)) return DownloadOutcome{true, size, std::nullopt};

  const std::string folder = parentOf(*target);
  base::Status parent = makeDirectories(folder, kDirectoryMode);
  if (!parent.ok()) return failed(base::Error::wrap("create parent directory", parent.error()));

  base::Result<std::unique_ptr<ftp::DataStream>> stream = client.Retr(remotePath);
  if (!stream.ok()) return failed(base::Error::wrap("retrieve remote file", stream.error()));

  PartFile part(options.PartName.empty() ? *target + std::string(kPartSuffix)
                                         : folder + "/" + options.PartName);
  base::Status opened = part.open();
  if (!opened.ok()) {
    (void)(*stream)->close();
    return failed(base::Error::wrap("create local file", opened.error()));
  }

  progressReader reader;
  reader.ctx = ctx;
  reader.reader = stream->get();
  reader.remotePath = remotePath;
  reader.total = size;
  reader.doneBefore = doneBefore;
  reader.totalBytes = totalBytes;
  reader.events = events;
  reader.clock = options.clock;
  CopyResult copied = copyInto(part, reader);

  base::Status remoteClosed = (*stream)->close();
  base::Status localClosed = part.close();

  if (copied.err) return failed(base::Error::wrap("write local file", *copied.err), copied.bytes);
  if (!remoteClosed.ok()) {
    return failed(base::Error::wrap("finish remote transfer", remoteClosed.error()), copied.bytes);
  }
  if (!localClosed.ok()) {
    return failed(base::Error::wrap("close local file", localClosed.error()), copied.bytes);
  }
  base::Status moved = part.commitAs(*target);
  if (!moved.ok()) {
    return failed(base::Error::wrap("move completed file into place", moved.error()), copied.bytes);
  }
  return DownloadOutcome{false, copied.bytes, std::nullopt};
}

}  // namespace nozzlefetch::downloader
