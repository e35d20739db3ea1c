/*
 * Mirrors an FTP tree into a local folder in two phases. DumpWithOptions creates and locks the
 * folder; scan and enterFolder then call each other down the tree, creating local folders on the
 * way and adding files to a plan, and only after the whole walk is the plan downloaded in order.
 * One Summary runs through both phases, and events carry copies of its counters. Trouble with a
 * single file or subfolder is counted and the pass goes on, while a setup failure, an unlistable
 * root or a cancellation ends it with an error.
 */
#include "downloader/dump.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "downloader/dump_internal.h"
#include "downloader/listing.h"
#include "downloader/paths.h"
#include "downloader/transfer.h"

namespace nozzlefetch::downloader {
namespace {

constexpr unsigned kDirectoryMode = 0755;

// Error texts can carry server replies; keep them from driving the terminal.
std::string shown(const base::Error& error) { return base::visible(error.message()); }

// The error_code overload keeps a vanished working directory from throwing. An empty outDir takes
// the relative branch and so means the working directory.
base::Result<std::string> absoluteOutDir(const std::string& outDir) {
  if (!outDir.empty() && outDir.front() == '/') return cleanSlashPath(outDir);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Error(ec.message(), ec);
  return cleanSlashPath(cwd.string() + "/" + outDir);
}

// An exclusive lock on the output folder itself, held for the whole pass: two
// runs into one folder would write the same temporary files under each other.
// Locking the folder (not a file in it) keeps the mirror free of extra files.
class FolderLock {
 public:
  FolderLock() = default;
  // A copy would close the same descriptor a second time, and the first close would already give
  // up the lock.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    // Closing the descriptor also releases the lock, so the object has to live as long as the pass
    // writes.
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status acquire(const std::string& dir, base::Logger& logger) {
    // There is no O_CREAT, so the folder must exist by now. O_CLOEXEC keeps a started program from
    // inheriting the descriptor and, with it, the lock.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      return base::Error::wrap("lock output directory",
                               base::Error::wrap("open " + dir, base::errnoError(errno)));
    }
    int rc;
    do {
      // LOCK_NB makes a second run fail at once instead of waiting for the first; a call broken
      // off by a signal is repeated.
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    // Saved at once, because the calls that build the messages may change errno.
    const int errnum = errno;
    if (errnum == EWOULDBLOCK) {
      return base::Error(base::format("output directory %s is in use by another run",
                                      base::quote(dir).c_str()));
    }
    // Some network file systems cannot lock a folder; mirroring there still works.
    base::logf(&logger, base::LogLevel::kInfo, "output directory %s cannot be locked: %s",
               base::quote(dir).c_str(), shown(base::errnoError(errnum)).c_str());
    return {};
  }

  // The longest file name the output folder's file system takes.
  std::size_t nameMax() const {
    // fpathconf returns -1 both for an error and for "no limit"; either way NAME_MAX is used.
    const long max = fd_ >= 0 ? ::fpathconf(fd_, _PC_NAME_MAX) : -1;
    return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
  }

 private:
  // Stays open even when the file system refuses the lock, so nameMax can still ask it.
  int fd_ = -1;
};

// A folder that is not walked, or a listed line of it that cannot be
// mirrored: logged, counted and reported as failed.
void failDirectory(base::Logger& logger, Summary& summary, EventQueue* events,
                   const std::string& remote, const base::Error& error, const std::string& line) {
  logger.print(base::LogLevel::kWarning, line);
  // Counted before the snapshot, so the event already shows the new number.
  ++summary.Failed;
  emit(events, snapshot(kind::kFileFailed, summary, error.message(), remote));
}

// What a listing shows of a folder's content; "." and ".." and empty slots
// differ between servers and between a folder and a link to it.
bool isContent(const ftp::Entry& entry) {
  return !entry.Name.empty() && entry.Name != "." && entry.Name != "..";
}

// A listing line the parser could not read, shortened so that a hostile
// server cannot flood the log through one line.
std::string shownLine(std::string_view line) {
  constexpr std::size_t kShownBytes = 256;
  if (line.size() <= kShownBytes) return base::quote(line);
  // Steps back over UTF-8 continuation bytes so that no character is split: if byte 256 is the
  // third byte of a character, the cut moves to 254, where the character begins.
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return base::quote(line.substr(0, cut)) + "...";
}

// Most likely a file whose name or size the listing could not carry
// (a name that begins with a line feed, a size of 2^64 or more): never
// passed over in silence.
void failUnreadable(base::Logger& logger, Summary& summary, EventQueue* events,
                    const std::string& dir, std::string_view line) {
  // The event and the log name the folder, as the line yields no usable path of its own.
  const std::string shown_line = shownLine(line);
  failDirectory(logger, summary, events, dir,
                base::Error("unreadable listing line " + shown_line),
                base::format("unreadable line in the listing of %s: %s", base::quote(dir).c_str(),
                             shown_line.c_str()));
}

// Spreads every input bit over the whole word. Each step can be undone, so different inputs never
// give the same output.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A sum of entry hashes, so one folder listed in another order still matches.
uint64_t listingFingerprint(const std::vector<ftp::Entry>& entries) {
  uint64_t sum = 0;
  for (const ftp::Entry& entry : entries) {
    if (!isContent(entry)) continue;
    // FNV-1a over the bytes of the name; kind and size are mixed in afterwards.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : entry.Name) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    hash = mix64(hash + static_cast<uint64_t>(entry.Kind));
    // The sum may wrap, which does not disturb its independence of order. Unlike with xor, an
    // entry listed twice does not cancel itself out.
    sum += mix64(hash ^ entry.Size);
  }
  return sum;
}

// The pointers lead into `entries`, which must outlive the result and stay unchanged.
std::vector<const ftp::Entry*> sortedContent(const std::vector<ftp::Entry>& entries) {
  std::vector<const ftp::Entry*> out;
  out.reserve(entries.size());
  for (const ftp::Entry& entry : entries) {
    if (isContent(entry)) out.push_back(&entry);
  }
  // Kind and size take part in the order so that entries with the same name line up in both
  // listings.
  std::sort(out.begin(), out.end(), [](const ftp::Entry* a, const ftp::Entry* b) {
    return std::tie(a->Name, a->Kind, a->Size) < std::tie(b->Name, b->Kind, b->Size);
  });
  return out;
}

bool sameListing(const std::vector<ftp::Entry>& a, const std::vector<ftp::Entry>& b) {
  const std::vector<const ftp::Entry*> left = sortedContent(a);
  const std::vector<const ftp::Entry*> right = sortedContent(b);
  // With both end iterators given, listings of different length compare as unequal instead of
  // being read past the end.
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](const ftp::Entry* x, const ftp::Entry* y) {
                      return x->Name == y->Name && x->Kind == y->Kind && x->Size == y->Size;
                    });
}

// The folder above whose listing `entries` repeats: a link to it that the
// server shows as a folder, with nothing (no `unique` fact) to tell.
const listedFolder* repeatedAbove(const walkLineage& lineage,
                                  const std::vector<ftp::Entry>& entries, uint64_t fingerprint) {
  // An empty folder never matches here: each listing above holds at least the folder through which
  // the walk came down.
  for (const listedFolder& above : lineage.Listed) {
    if (above.Fingerprint == fingerprint && sameListing(*above.Entries, entries)) return &above;
  }
  return nullptr;
}

bool isAncestor(const walkLineage& lineage, const std::string& unique) {
  // Without this, a folder with no `unique` fact would equal a parent that has none either, and
  // would be skipped as a loop.
  if (unique.empty()) return false;
  return unique == lineage.Self ||
         std::find(lineage.Above.begin(), lineage.Above.end(), unique) != lineage.Above.end();
}

void listFailed(base::Logger& logger, Summary& summary, const std::string& dir,
                const base::Error& error) {
  base::logf(&logger, base::LogLevel::kWarning, "list failed for %s: %s",
             base::quote(dir).c_str(), shown(error).c_str());
  ++summary.Failed;
}

// A folder entry: count it, recreate it locally, then walk it at once.
base::Status enterFolder(std::stop_token ctx, FTPClient& client, const ftp::Entry& entry,
                         const std::string& remote, const std::string& outDir,
                         std::size_t nameMax, base::Logger& logger, Summary& summary, std::vector<remoteFile>& plan,
                         EventQueue* events, LocalNames& localNames,
                         const walkLineage& lineage,
                         const std::vector<std::string>& foldedBefore) {
  // The server says it is a folder above: a link, which is not followed.
  if (isAncestor(lineage, entry.Unique)) {
    // Returns before the counter below, so a loop counts neither as a directory nor as a failure.
    base::logf(&logger, base::LogLevel::kWarning,
               "skipping folder loop %s: same folder as one above it", base::quote(remote).c_str());
    return {};
  }
  // Counted before the checks that follow, so a folder refused by one of them is in both
  // Directories and Failed.
  ++summary.Directories;
  // The root has depth 0, so folders at depth kMaxFolderDepth are still listed, but the ones
  // inside them are not. This also bounds the recursion between scan and this function.
  if (lineage.Depth >= kMaxFolderDepth) {
    const base::Error deep(base::format("deeper than %d folder levels", kMaxFolderDepth));
    failDirectory(logger, summary, events, remote, deep,
                  base::format("not walking %s: %s", base::quote(remote).c_str(),
                               deep.message().c_str()));
    return {};
  }
  base::Result<std::string> local = localPath(outDir, remote);
  if (!local.ok()) {
    failDirectory(logger, summary, events, remote, local.error(),
                  base::format("unsafe local directory for %s: %s", base::quote(remote).c_str(),
                               shown(local.error()).c_str()));
    return {};
  }
  // Splits "/out/a/b" into "/out/a" and "b"; for "/a" the slash is at 0 and the parent has to be
  // "/" rather than empty.
  const std::size_t slash = local->rfind('/');
  const std::string parent = slash == 0 ? "/" : local->substr(0, slash);
  const std::string leaf = local->substr(slash + 1);
  // A disk that ignores letter case keeps it as one folder with a sibling
  // walked before it: its files would be taken for that one's.
  if (std::optional<LocalFile> found; !foldedBefore.empty() && (found = statLocal(*local))) {
    bool ownCopy = true;
    if (std::optional<std::string> twin =
            foldedTwin(localNames, parent, leaf, *found, foldedBefore, ownCopy)) {
      // The twin comes as a bare name, so the remote parent is put in front: for "/pub/Docs" and
      // the twin "docs" the message says "/pub/docs".
      const base::Error same(base::format(
          "same local folder as %s: the output folder's disk ignores letter case",
          base::quote(remote.substr(0, remote.rfind('/') + 1) + *twin).c_str()));
      failDirectory(logger, summary, events, remote, same,
                    base::format("not walking %s: %s", base::quote(remote).c_str(),
                                 same.message().c_str()));
      return {};
    }
  }
  base::Status made = makeDirectories(*local, kDirectoryMode);
  if (!made.ok()) {
    failDirectory(logger, summary, events, remote, made.error(),
                  base::format("create directory failed for %s: %s", base::quote(*local).c_str(),
                               shown(made.error()).c_str()));
    return {};
  }
  // The names of the parent may have been read before this folder existed; recording it keeps
  // later case checks correct.
  localNames.added(parent, leaf);
  // Built as a copy, so what one subfolder adds to its lineage is not seen by its siblings. Listed
  // already ends with the parent's own listing, and the parent's id joins Above only if it has
  // one.
  walkLineage below{lineage.Depth + 1, entry.Unique, lineage.Above, lineage.Listed};
  if (!lineage.Self.empty()) below.Above.push_back(lineage.Self);
  return scan(ctx, client, remote, outDir, nameMax, logger, summary, plan, events, localNames,
              std::move(below));
}

// Expects to be called once per planned file. A failure is final for that file but not for the
// pass.
void countDownload(Summary& summary, const remoteFile& file, DownloadOutcome outcome,
                   base::Logger& logger, EventQueue* events) {
  if (outcome.Err) {
    base::logf(&logger, base::LogLevel::kWarning, "download failed for %s: %s",
               base::quote(file.Path).c_str(), shown(*outcome.Err).c_str());
    ++summary.Failed;
    emit(events, snapshot(kind::kFileFailed, summary, outcome.Err->message(), file.Path));
    return;
  }
  // Added for skipped files too, and before the event is built. The next downloadFile receives
  // this sum as its starting point.
  summary.DoneBytes += outcome.Bytes;
  if (outcome.Skipped) {
    ++summary.Skipped;
    emit(events, snapshot(kind::kFileSkipped, summary, "Skipped same size", file.Path));
  } else {
    ++summary.Downloaded;
    emit(events, snapshot(kind::kFileDone, summary, "Downloaded", file.Path));
  }
}

}  // namespace

// Copies the counters, so the event keeps its numbers while the pass goes on changing the summary.
Event snapshot(std::string_view kind, const Summary& summary, std::string message,
               std::string path) {
  Event event;
  event.Kind = std::string(kind);
  event.Time = base::TimePoint::now();
  event.Message = std::move(message);
  event.Path = std::move(path);
  event.FilesFound = summary.FilesFound;
  event.Directories = summary.Directories;
  event.Downloaded = summary.Downloaded;
  event.Skipped = summary.Skipped;
  event.Failed = summary.Failed;
  event.TotalBytes = summary.TotalBytes;
  event.DoneBytes = summary.DoneBytes;
  return event;
}

void emit(EventQueue* events, Event event) {
  // A null queue means that nobody watches. The result of trySend is dropped as well: a refused
  // event is not retried and does not stop the pass.
  if (events == nullptr) return;
  if (!event.Time.isSet()) event.Time = base::TimePoint::now();
  (void)events->trySend(std::move(event));
}

std::vector<std::string> foldedNames(const std::vector<ftp::Entry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const ftp::Entry& entry : entries) keys.push_back(caseFoldKey(entry.Name));
  // The order is required by the binary search in partCandidate.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Tries the plain suffix first, then ".1", ".2" and so on behind it, starting from `n`. On return
// `n` holds the number used, so a caller can go on from there. `listedKeys` must be sorted and
// case-folded.
std::string partCandidate(std::string_view name, const std::vector<std::string>& listedKeys,
                          std::size_t nameMax, unsigned& n) {
  const auto candidate = [&](const std::string& suffix) {
    std::string_view stem = name;
    // A name too long in itself fails anyway; only a temporary name is cut.
    if (name.size() <= nameMax && name.size() + suffix.size() > nameMax) {
      // With a limit of 255, a name of 250 bytes and a suffix of 7, the stem keeps 248 bytes.
      stem = name.substr(0, nameMax > suffix.size() ? nameMax - suffix.size() : 0);
      // Looks at the first byte cut off: if it continues a UTF-8 character, that character is
      // dropped whole.
      while (!stem.empty() && (static_cast<unsigned char>(name[stem.size()]) & 0xC0) == 0x80) {
        stem.remove_suffix(1);
      }
    }
    return std::string(stem) + suffix;
  };
  while (true) {
    const std::string suffix =
        n == 0 ? std::string(kPartSuffix) : std::string(kPartSuffix) + "." + std::to_string(n);
    std::string part = candidate(suffix);
    // Compared by folded key, because on a disk that ignores letter case a temporary file
    // differing only in case would be the listed file itself.
    if (!std::binary_search(listedKeys.begin(), listedKeys.end(), caseFoldKey(part))) return part;
    ++n;
  }
}

std::string partNameFor(std::string_view name, const std::vector<std::string>& listedKeys,
                        std::size_t nameMax) {
  unsigned n = 0;
  std::string part = partCandidate(name, listedKeys, nameMax, n);
  // An empty result means that name plus kPartSuffix can be used as it is. The length has to be
  // checked too, since a shortened name can also come back with n at 0.
  if (n == 0 && part.size() == name.size() + kPartSuffix.size()) return {};
  return part;
}

// Finds entries of one kind whose names differ at most in letter case. Both vectors stay empty
// when there are none, so callers must test Shared before they index; otherwise they run parallel
// to `entries`.
foldGroups caseFoldGroups(const std::vector<ftp::Entry>& entries, ftp::EntryKind kind) {
  std::unordered_map<std::string, std::vector<std::size_t>> byKey;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Kind == kind && isContent(entries[i])) {
      // Indexes are added in rising order, so each group keeps the order of the listing.
      byKey[caseFoldKey(entries[i].Name)].push_back(i);
    }
  }
  foldGroups groups;
  for (const auto& [key, members] : byKey) {
    if (members.size() < 2) continue;
    if (groups.Shared.empty()) {
      groups.Shared.assign(entries.size(), false);
      groups.Before.resize(entries.size());
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      groups.Shared[members[m]] = true;
      // Only earlier members are recorded. For "a", "A", "a" the first gets nothing, the second
      // "a" and the third "A", while all three are marked as shared.
      for (std::size_t b = 0; b < m; ++b) {
        // A repeated name is one remote file listed twice, not a twin.
        if (entries[members[b]].Name != entries[members[m]].Name) {
          groups.Before[members[m]].push_back(entries[members[b]].Name);
        }
      }
    }
  }
  return groups;
}

// Takes the lineage by value, as it adds its own listing and id to it. Outside the root, a folder
// that cannot be listed or walked still returns success, so the walk goes on with its siblings.
base::Status scan(std::stop_token ctx, FTPClient& client, const std::string& dir,
                  const std::string& outDir, std::size_t nameMax, base::Logger& logger,
                  Summary& summary, std::vector<remoteFile>& plan, EventQueue* events,
                  LocalNames& localNames, walkLineage lineage) {
  const bool root = lineage.Depth == 0;
  if (ctx.stop_requested()) return base::cancelledError();
  emit(events, snapshot(kind::kListStart, summary, "Listing " + dir, dir));

  base::Result<std::vector<ftp::Entry>> listing = readListing(ctx, client, dir);
  if (!listing.ok()) {
    // Without the root there is nothing to mirror, so only here does a failed listing end the
    // pass.
    if (root) return base::Error::wrap("list FTP root", listing.error());
    listFailed(logger, summary, dir, listing.error());
    return {};
  }
  const std::vector<ftp::Entry>& entries = *listing;
  const uint64_t fingerprint = listingFingerprint(entries);
  // Must run before this listing joins the lineage, or the folder would match itself.
  if (const listedFolder* above = repeatedAbove(lineage, entries, fingerprint)) {
    const base::Error loop(base::format("same listing as %s above it (a folder link?)",
                                        base::quote(*above->Path).c_str()));
    failDirectory(logger, summary, events, dir, loop,
                  base::format("not walking %s: %s", base::quote(dir).c_str(),
                               shown(loop).c_str()));
    return {};
  }
  // Stores pointers to this call's listing and path. They hold because every deeper scan returns
  // before this one does, and `entries` must not change until then.
  lineage.Listed.push_back(listedFolder{fingerprint, &entries, &dir});
  // Shared, because the planned files use these keys during the downloads, long after this call
  // has returned.
  const auto listedKeys =
      std::make_shared<const std::vector<std::string>>(foldedNames(entries));
  // The folder's own "." line overrides the id its parent's listing gave. This has to be settled
  // before any child is compared with it.
  for (const ftp::Entry& entry : entries) {
    if (entry.Name == "." && !entry.Unique.empty()) lineage.Self = entry.Unique;
  }
  const foldGroups folds = caseFoldGroups(entries);
  const foldGroups folderFolds = caseFoldGroups(entries, ftp::EntryKind::Folder);

  for (std::size_t index = 0; index < entries.size(); ++index) {
    const ftp::Entry& entry = entries[index];
    if (ctx.stop_requested()) return base::cancelledError();
    // Tested before the name is used, because for such an entry Name holds the raw line and not a
    // file name.
    if (entry.Kind == ftp::EntryKind::Unreadable) {
      failUnreadable(logger, summary, events, dir, entry.Name);
      continue;
    }
    if (entry.Name.empty() || entry.Name == "." || entry.Name == "..") continue;

    base::Result<std::string> remote = cleanRemoteChild(dir, entry.Name);
    if (!remote.ok()) {
      base::logf(&logger, base::LogLevel::kWarning, "invalid remote path in %s/%s: %s",
                 base::quote(dir).c_str(), base::quote(entry.Name).c_str(),
                 shown(remote.error()).c_str());
      ++summary.Failed;
      continue;
    }
    switch (entry.Kind) {
      case ftp::EntryKind::File: {
        remoteFile file;
        // Files are only planned here, so FilesFound and TotalBytes are complete before the first
        // download starts.
        file.Path = std::move(*remote);
        file.Size = entry.Size;
        file.PartName = partNameFor(entry.Name, *listedKeys, nameMax);
        file.ListedKeys = listedKeys;
        // Shared is empty when no names in this folder clash, so it may be indexed only after that
        // test.
        if (!folds.Shared.empty() && folds.Shared[index]) {
          file.FoldCheck = true;
          file.FoldedBefore = folds.Before[index];
        }
        plan.push_back(std::move(file));
        ++summary.FilesFound;
        summary.TotalBytes += entry.Size;
        break;
      }
      case ftp::EntryKind::Folder: {
        // Gives the reference below an empty list to bind to that outlives the statement.
        static const std::vector<std::string> kNone;
        const std::vector<std::string>& foldedBefore =
            folderFolds.Shared.empty() ? kNone : folderFolds.Before[index];
        base::Status walked = enterFolder(ctx, client, entry, *remote, outDir, nameMax, logger,
                                          summary, plan, events, localNames, lineage,
                                          foldedBefore);
        // This can only be a cancellation, since scan and enterFolder absorb all other trouble
        // below the root.
        if (!walked.ok()) return walked;
        break;
      }
      // Other kinds are logged but do not count as failed.
      default:
        base::logf(&logger, base::LogLevel::kWarning,
                   "skipping unsupported FTP entry %s with type %s", base::quote(*remote).c_str(),
                   std::string(ftp::kindName(entry.Kind)).c_str());
        break;
    }
  }
  return {};
}

// The result carries the counters reached so far, even when Err is set. A null `logger` or
// `events` is allowed.
DumpResult DumpWithOptions(std::stop_token ctx, FTPClient& client, const std::string& outDir,
                           base::Logger* logger, EventQueue* events) {
  base::DiscardLogger discard;
  base::Logger& log = logger != nullptr ? *logger : discard;

  DumpResult result;
  base::Result<std::string> absolute = absoluteOutDir(outDir);
  if (!absolute.ok()) {
    // The path could not be resolved, so the summary shows it as it was given.
    result.Summary.OutDir = outDir;
    result.Err = base::Error::wrap("resolve output directory", absolute.error());
    return result;
  }
  result.Summary.OutDir = *absolute;
  // Has to come before the lock, which opens the folder and does not create it.
  base::Status made = makeDirectories(*absolute, kDirectoryMode);
  if (!made.ok()) {
    result.Err = base::Error::wrap("create output directory", made.error());
    return result;
  }
  // Declared before `flushes`, so it is destroyed after it: the last folder flushes still happen
  // under the lock.
  FolderLock lock;
  base::Status locked = lock.acquire(*absolute, log);
  if (!locked.ok()) {
    result.Err = std::move(locked).takeError();
    return result;
  }

  // A reference into the result, so every early return below hands out the current counters.
  Summary& summary = result.Summary;
  std::vector<remoteFile> plan;
  emit(events, snapshot(kind::kStatus, summary, "Connected", ""));

  // Read at most once per pass for the case-folding checks: re-reading a
  // folder for each name made a folder of many such names quadratic.
  LocalNames localNames;
  base::Status walked = scan(ctx, client, "/", *absolute, lock.nameMax(), log, summary, plan,
                             events, localNames, {});
  // Nothing has been downloaded at this point; folders already created stay in place.
  if (!walked.ok()) {
    result.Err = std::move(walked).takeError();
    return result;
  }
  emit(events, snapshot(kind::kScanDone, summary, "Scan complete", ""));

  // Declared before the loop: the folders still pending are flushed on
  // every way out, a cancellation included.
  FolderFlushes flushes;
  for (const remoteFile& file : plan) {
    if (ctx.stop_requested()) {
      result.Err = base::cancelledError();
      return result;
    }
    TransferOptions options;
    options.PartName = file.PartName;
    // A plain pointer is enough: the entry in `plan` keeps the keys alive during the call.
    options.ListedKeys = file.ListedKeys.get();
    options.NameMax = lock.nameMax();
    options.FoldCheck = file.FoldCheck;
    options.FoldedBefore = file.FoldedBefore;
    options.folderFlushes = &flushes;
    options.localNames = &localNames;
    // A failed download comes back inside the outcome and is counted, and the loop goes on with
    // the next file.
    DownloadOutcome outcome = downloadFile(ctx, client, file.Path, *absolute, file.Size,
                                           summary.DoneBytes, summary.TotalBytes, events, options);
    countDownload(summary, file, std::move(outcome), log, events);
  }
  // Called here and not left to the destructor, so that "Done" is announced after the flush.
  flushes.flush();
  emit(events, snapshot(kind::kDone, summary, "Done", ""));
  // Err stays unset even if single files failed; callers must look at Summary.Failed as well.
  return result;
}

DumpResult Dump(std::stop_token ctx, FTPClient& client, const std::string& outDir,
                base::Logger* logger) {
  return DumpWithOptions(ctx, client, outDir, logger, nullptr);
}

}  // namespace nozzlefetch::downloader
