#include "downloader/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "downloader/dump_internal.h"
#include "downloader/paths.h"

namespace nozzlefetch::downloader {
namespace {

constexpr unsigned kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

base::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::wrap(std::string(op) + " " + path, base::errnoError(errnum));
}

/// The temporary file of one transfer, owned through an exclusive lock from
/// open to rename: another run that reaches the same path (a mirror into a
/// folder inside this one, say) fails to take it instead of writing into it.
/// Removed, still locked, when the guard goes away unless commitAs() moved it.
class PartFile {
 public:
  /// `nextName` gives the next name to try beside the target when one is
  /// taken by a file this tool did not make.
  PartFile(std::string folder, std::string name, std::function<std::string()> nextName)
      : folder_(std::move(folder)), path_(folder_ + "/" + name), nextName_(std::move(nextName)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (owned_ && !committed_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  // Bytes are only ever written into a file this call created (O_EXCL), so
  // nothing planted at NAME.part (a hard link to another file, a file of
  // another user, one another program holds open) becomes the copy. A
  // leftover is removed only when it carries the mark of an interrupted run
  // and is locked by none: a mirrored copy or a user's file of that name
  // stays, and the next free name is taken. Each file is checked to be
  // still at the path once locked: its owner may have renamed it into
  // place, or another run replaced it, meanwhile.
  // O_NOFOLLOW: a symbolic link there must not redirect anything.
  // O_NONBLOCK: a FIFO there must not hold the run for ever.
  base::Status open(const std::function<void()>& beforeLock) {
    // Races with other runs at one name, and names taken by other files.
    constexpr int kAttempts = 4;
    constexpr int kNames = 64;
    int attempts = 0;
    int names = 1;
    while (true) {
      if (attempts++ == kAttempts) {
        return base::Error(base::format("%s keeps being replaced by another run",
                                        base::quote(path_).c_str()));
      }
      int fd = ::open(path_.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
      const bool created = fd >= 0;
      if (!created) {
        if (errno != EEXIST) return pathError("open", path_, errno);
        base::Result<int> found = openFound();
        if (!found.ok()) return std::move(found).takeError();
        fd = *found;
        if (fd == kGone) continue;
      }
      if (fd != kForeign) {
        if (beforeLock) beforeLock();
        int rc;
        do {
          rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == EWOULDBLOCK) {
          // Ours, not yet marked, held by another run that looks at it and
          // will leave it: gone, or it would stay for ever as nobody's.
          const bool retry = created && stillAtPath(fd) && ::unlink(path_.c_str()) == 0;
          ::close(fd);
          if (retry) continue;
          return base::Error(base::format("%s is being written by another run",
                                          base::quote(path_).c_str()));
        }
        // A file system without locks (some network shares) is written unlocked.
        if (!stillAtPath(fd)) {
          ::close(fd);
          continue;
        }
        if (created) return own(fd);
        const bool leftover = carriesMark(fd);
        if (leftover) {
          const int removed = ::unlink(path_.c_str());
          const int errnum = errno;
          ::close(fd);
          if (removed != 0 && errnum != ENOENT) return pathError("remove leftover", path_, errnum);
          continue;
        }
        ::close(fd);
      }
      // Not ours to remove: a copy of a remote file of that name, a user's.
      if (names++ == kNames) {
        return base::Error(base::format("no free name for a temporary file in %s",
                                        base::quote(folder_).c_str()));
      }
      path_ = folder_ + "/" + nextName_();
      attempts = 0;
    }
  }

  // The temporary file of ours that `fd` (locked) is, marked where the
  // disk keeps the mark.
  base::Status own(int fd) {
    // The lock lives as long as one descriptor of it: this one stays
    // open until after the rename, while close() reports the writer's end.
    lockFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lockFd_ < 0) {
      const int errnum = errno;
      ::unlink(path_.c_str());
      ::close(fd);
      return pathError("duplicate descriptor of", path_, errnum);
    }
    fd_ = fd;
    owned_ = true;
    // A disk without extended attributes (FAT) keeps no mark: a leftover
    // there is never told from a user's file, and so stays.
    marked_ = ::fsetxattr(fd, kPartMark, "1", 1, 0) == 0;
    return {};
  }

  static constexpr int kGone = -1;
  static constexpr int kForeign = -2;

  // What stands at the name already: a regular file opened only to be
  // locked and looked at, kGone when it went meanwhile, kForeign for
  // anything else (a link, a FIFO, a folder), or the error that fails the file.
  base::Result<int> openFound() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      const int errnum = errno;
      if (errnum == ENOENT) return kGone;
      // A link, a socket, a file this user may not read: none is ours.
      if (errnum == ELOOP || errnum == ENXIO || errnum == EACCES || errnum == EPERM) {
        return kForeign;
      }
      return pathError("open", path_, errnum);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return kForeign;
    }
    return fd;
  }

  static bool carriesMark(int fd) {
    char value[8];
    return ::fgetxattr(fd, kPartMark, value, sizeof value) >= 0;
  }

  bool stillAtPath(int fd) const {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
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

  // Only before replacing a copy: a power cut must not leave an empty or
  // short file where a good one stood. A file system that cannot flush
  // (EINVAL) is taken as it is.
  base::Status flush(const std::function<int(int)>& sync) {
    int rc;
    do {
      rc = sync ? sync(lockFd_) : ::fdatasync(lockFd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINVAL && errno != ENOTSUP) return pathError("flush", path_, errno);
    return {};
  }

  base::Status commitAs(const std::string& target) {
    // Before the rename: a copy must never carry the mark that lets a later
    // run remove it as a leftover.
    if (marked_ && ::fremovexattr(lockFd_, kPartMark) != 0 && errno != ENODATA) {
      return pathError("unmark", path_, errno);
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int errnum = errno;
      return base::Error::wrap("rename " + path_ + " " + target, base::errnoError(errnum));
    }
    committed_ = true;
    return {};
  }

 private:
  std::string folder_;
  std::string path_;
  std::function<std::string()> nextName_;
  int fd_ = -1;
  int lockFd_ = -1;
  bool owned_ = false;
  bool marked_ = false;
  bool committed_ = false;
};

struct CopyResult {
  uint64_t bytes = 0;
  std::optional<base::Error> err;
  bool localFault = false;  // the error came from writing here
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
      result.localFault = true;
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

// A temporary file of an interrupted run that stands at a listed name: never
// taken for that file's copy.
bool unfinished(const std::string& path, const std::string& name) {
  if (name.find(kPartSuffix) == std::string::npos) return false;
  char value[8];
  return ::lgetxattr(path.c_str(), kPartMark, value, sizeof value) >= 0;
}

DownloadOutcome failed(base::Error error, uint64_t bytes = 0) {
  return DownloadOutcome{false, bytes, std::move(error)};
}

}  // namespace

void FolderFlushes::add(const std::string& folder) {
  if (pending_ != folder) flush();
  pending_ = folder;
}

void FolderFlushes::flush() {
  if (pending_.empty()) return;
  const int fd = ::open(pending_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  pending_.clear();
  if (fd < 0) return;
  int rc;
  do {
    rc = sync_ ? sync_(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
}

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

namespace {

// Where a retrieval goes: the copy's path and folder, and whether a copy
// stands there already.
struct FetchPlace {
  std::string target;
  std::string folder;
  bool replacing = false;
};

DownloadOutcome fetch(std::stop_token ctx, FTPClient& client, const std::string& remotePath,
                      const FetchPlace& place, uint64_t size, uint64_t doneBefore, uint64_t totalBytes,
                      EventQueue* events, const TransferOptions& options, bool& localFault);

}  // namespace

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

  const std::string folder = parentOf(*target);
  const std::string name = target->substr(target->rfind('/') + 1);
  LocalNames ownNames;
  LocalNames& names = options.localNames != nullptr ? *options.localNames : ownNames;
  const std::optional<LocalFile> found = statLocal(*target);
  bool ownCopy = true;
  if (found && options.FoldCheck) {
    if (std::optional<std::string> twin =
            foldedTwin(names, folder, name, *found, options.FoldedBefore, ownCopy)) {
      std::string twinPath = remotePath.substr(0, remotePath.rfind('/') + 1) + *twin;
      return failed(base::Error(
          base::format("same local file as %s: the output folder's disk ignores letter case",
                       base::quote(twinPath).c_str())));
    }
  }
  if (ownCopy && sameSize(found, size) && !unfinished(*target, name)) {
    return DownloadOutcome{true, size, std::nullopt};
  }

  base::Status parent = makeDirectories(folder, kDirectoryMode);
  if (!parent.ok()) return failed(base::Error::wrap("create parent directory", parent.error()));

  const FetchPlace place{*target, folder, found && !found->Directory};
  bool localFault = false;
  DownloadOutcome outcome =
      fetch(ctx, client, remotePath, place, size, doneBefore, totalBytes, events, options, localFault);
  // Once per connection at most: the connection then retrieves as before.
  // A fault of the local file would only repeat.
  if (outcome.Err && !localFault && !ctx.stop_requested() && !base::isCancelled(*outcome.Err) &&
      client.RetryWithoutEarlyClose()) {
    outcome = fetch(ctx, client, remotePath, place, size, doneBefore, totalBytes, events, options, localFault);
  }
  if (!outcome.Err) names.added(folder, name);
  return outcome;
}

namespace {

// Retrieves into the temporary and moves it into place. `localFault`: the
// failure came from the local file, not from the transfer.
DownloadOutcome fetch(std::stop_token ctx, FTPClient& client, const std::string& remotePath,
                      const FetchPlace& place, uint64_t size, uint64_t doneBefore, uint64_t totalBytes,
                      EventQueue* events, const TransferOptions& options, bool& localFault) {
  const std::string& folder = place.folder;
  const auto failedHere = [&localFault](base::Error error, uint64_t bytes = 0) {
    localFault = true;
    return failed(std::move(error), bytes);
  };
  base::Result<std::unique_ptr<ftp::DataStream>> stream = client.Retr(remotePath);
  if (!stream.ok()) return failed(base::Error::wrap("retrieve remote file", stream.error()));

  const std::string name = place.target.substr(place.target.rfind('/') + 1);
  static const std::vector<std::string> kNoKeys;
  const std::vector<std::string>& keys = options.ListedKeys != nullptr ? *options.ListedKeys : kNoKeys;
  unsigned n = 0;
  std::vector<std::string> tried;
  const auto nextName = [&]() {
    std::string next;
    do {
      next = partCandidate(name, keys, options.NameMax, n);
      ++n;
    } while (std::find(tried.begin(), tried.end(), next) != tried.end());
    tried.push_back(next);
    return next;
  };
  tried.push_back(options.PartName.empty() ? name + std::string(kPartSuffix) : options.PartName);
  PartFile part(folder, tried.back(), nextName);
  base::Status opened = part.open(options.beforePartLock);
  if (!opened.ok()) {
    (void)(*stream)->close();
    return failedHere(base::Error::wrap("create local file", opened.error()));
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

  if (copied.err) {
    localFault = copied.localFault;
    return failed(base::Error::wrap("write local file", *copied.err), copied.bytes);
  }
  if (!remoteClosed.ok()) {
    return failed(base::Error::wrap("finish remote transfer", remoteClosed.error()), copied.bytes);
  }
  // A data connection cut between two TLS records, or a server that sends
  // less than it listed, still ends in 226. More than listed is a file still
  // being written, and taken.
  if (copied.bytes < size) {
    return failed(base::Error::wrap(
                      "finish remote transfer",
                      base::Error(base::format("only %llu of %llu bytes arrived",
                                               static_cast<unsigned long long>(copied.bytes),
                                               static_cast<unsigned long long>(size)))),
                  copied.bytes);
  }
  if (!localClosed.ok()) {
    return failedHere(base::Error::wrap("close local file", localClosed.error()), copied.bytes);
  }
  // A new file needs no flush: after a power cut it is short or missing, and
  // the next run fetches it again because its size differs.
  const bool replacing = place.replacing;
  if (replacing) {
    base::Status flushed = part.flush(options.syncData);
    if (!flushed.ok()) {
      return failedHere(base::Error::wrap("flush local file", flushed.error()), copied.bytes);
    }
  }
  base::Status moved = part.commitAs(place.target);
  if (!moved.ok()) {
    return failedHere(base::Error::wrap("move completed file into place", moved.error()), copied.bytes);
  }
  if (replacing) {
    if (options.folderFlushes != nullptr) {
      options.folderFlushes->add(folder);
    } else {
      FolderFlushes(options.syncFolder).add(folder);
    }
  }
  return DownloadOutcome{false, copied.bytes, std::nullopt};
}

}  // namespace

}  // namespace nozzlefetch::downloader
