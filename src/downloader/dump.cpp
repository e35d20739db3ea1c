#include "downloader/dump.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "downloader/dump_internal.h"
#include "downloader/paths.h"
#include "downloader/transfer.h"

namespace nozzlefetch::downloader {
namespace {

constexpr unsigned kDirectoryMode = 0755;

// Error texts can carry server replies; keep them from driving the terminal.
std::string shown(const base::Error& error) { return base::visible(error.message()); }

base::Result<std::string> absoluteOutDir(const std::string& outDir) {
  if (!outDir.empty() && outDir.front() == '/') return cleanSlashPath(outDir);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Error(ec.message(), ec);
  return cleanSlashPath(cwd.string() + "/" + outDir);
}

std::vector<std::string_view> listedNames(const std::vector<ftp::Entry>& entries) {
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const ftp::Entry& entry : entries) names.emplace_back(entry.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder that is not walked: logged, counted and reported as failed.
void failDirectory(base::Logger& logger, Summary& summary, EventQueue* events,
                   const std::string& remote, const base::Error& error, const std::string& line) {
  logger.print(line);
  ++summary.Failed;
  emit(events, snapshot(kind::kFileFailed, summary, error.message(), remote));
}

// A folder entry: count it, recreate it locally, then walk it at once.
base::Status enterFolder(std::stop_token ctx, FTPClient& client, const std::string& remote,
                         const std::string& outDir, base::Logger& logger, Summary& summary,
                         std::vector<remoteFile>& plan, EventQueue* events) {
  ++summary.Directories;
  base::Result<std::string> local = localPath(outDir, remote);
  if (!local.ok()) {
    failDirectory(logger, summary, events, remote, local.error(),
                  base::format("unsafe local directory for %s: %s", base::quote(remote).c_str(),
                               shown(local.error()).c_str()));
    return {};
  }
  base::Status made = makeDirectories(*local, kDirectoryMode);
  if (!made.ok()) {
    failDirectory(logger, summary, events, remote, made.error(),
                  base::format("create directory failed for %s: %s", base::quote(*local).c_str(),
                               shown(made.error()).c_str()));
    return {};
  }
  return scan(ctx, client, remote, outDir, logger, summary, plan, events, false);
}

void countDownload(Summary& summary, const remoteFile& file, DownloadOutcome outcome,
                   base::Logger& logger, EventQueue* events) {
  if (outcome.Err) {
    base::logf(&logger, "download failed for %s: %s", base::quote(file.Path).c_str(),
               shown(*outcome.Err).c_str());
    ++summary.Failed;
    emit(events, snapshot(kind::kFileFailed, summary, outcome.Err->message(), file.Path));
    return;
  }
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
  if (events == nullptr) return;
  if (!event.Time.isSet()) event.Time = base::TimePoint::now();
  (void)events->trySend(std::move(event));
}

std::string partSuffixFor(std::string_view name, const std::vector<std::string_view>& listed) {
  const auto taken = [&](const std::string& suffix) {
    const std::string candidate = std::string(name) + suffix;
    return std::binary_search(listed.begin(), listed.end(), std::string_view(candidate));
  };
  std::string suffix(kPartSuffix);
  for (unsigned n = 1; taken(suffix); ++n) suffix = std::string(kPartSuffix) + "." + std::to_string(n);
  return suffix;
}

base::Status scan(std::stop_token ctx, FTPClient& client, const std::string& dir,
                  const std::string& outDir, base::Logger& logger, Summary& summary,
                  std::vector<remoteFile>& plan, EventQueue* events, bool root) {
  if (ctx.stop_requested()) return base::cancelledError();
  emit(events, snapshot(kind::kListStart, summary, "Listing " + dir, dir));

  base::Result<std::vector<ftp::Entry>> listing = client.List(dir);
  if (!listing.ok()) {
    if (root) return base::Error::wrap("list FTP root", listing.error());
    base::logf(&logger, "list failed for %s: %s", base::quote(dir).c_str(),
               shown(listing.error()).c_str());
    ++summary.Failed;
    return {};
  }
  const std::vector<ftp::Entry>& entries = *listing;
  const std::vector<std::string_view> names = listedNames(entries);

  for (const ftp::Entry& entry : entries) {
    if (ctx.stop_requested()) return base::cancelledError();
    if (entry.Name.empty() || entry.Name == "." || entry.Name == "..") continue;

    base::Result<std::string> remote = cleanRemoteChild(dir, entry.Name);
    if (!remote.ok()) {
      base::logf(&logger, "invalid remote path in %s/%s: %s", base::quote(dir).c_str(),
                 base::quote(entry.Name).c_str(), shown(remote.error()).c_str());
      ++summary.Failed;
      continue;
    }
    switch (entry.Kind) {
      case ftp::EntryKind::File:
        plan.push_back(remoteFile{std::move(*remote), entry.Size, partSuffixFor(entry.Name, names)});
        ++summary.FilesFound;
        summary.TotalBytes += entry.Size;
        break;
      case ftp::EntryKind::Folder: {
        base::Status walked =
            enterFolder(ctx, client, *remote, outDir, logger, summary, plan, events);
        if (!walked.ok()) return walked;
        break;
      }
      default:
        base::logf(&logger, "skipping unsupported FTP entry %s with type %s",
                   base::quote(*remote).c_str(), std::string(ftp::kindName(entry.Kind)).c_str());
        break;
    }
  }
  return {};
}

DumpResult DumpWithOptions(std::stop_token ctx, FTPClient& client, const std::string& outDir,
                           base::Logger* logger, EventQueue* events) {
  base::DiscardLogger discard;
  base::Logger& log = logger != nullptr ? *logger : discard;

  DumpResult result;
  base::Result<std::string> absolute = absoluteOutDir(outDir);
  if (!absolute.ok()) {
    result.Summary.OutDir = outDir;
    result.Err = base::Error::wrap("resolve output directory", absolute.error());
    return result;
  }
  result.Summary.OutDir = *absolute;
  base::Status made = makeDirectories(*absolute, kDirectoryMode);
  if (!made.ok()) {
    result.Err = base::Error::wrap("create output directory", made.error());
    return result;
  }

  Summary& summary = result.Summary;
  std::vector<remoteFile> plan;
  emit(events, snapshot(kind::kStatus, summary, "Connected", ""));

  base::Status walked = scan(ctx, client, "/", *absolute, log, summary, plan, events, true);
  if (!walked.ok()) {
    result.Err = std::move(walked).takeError();
    return result;
  }
  emit(events, snapshot(kind::kScanDone, summary, "Scan complete", ""));

  for (const remoteFile& file : plan) {
    if (ctx.stop_requested()) {
      result.Err = base::cancelledError();
      return result;
    }
    TransferOptions options;
    options.PartSuffix = file.PartSuffix;
    DownloadOutcome outcome = downloadFile(ctx, client, file.Path, *absolute, file.Size,
                                           summary.DoneBytes, summary.TotalBytes, events, options);
    countDownload(summary, file, std::move(outcome), log, events);
  }
  emit(events, snapshot(kind::kDone, summary, "Done", ""));
  return result;
}

DumpResult Dump(std::stop_token ctx, FTPClient& client, const std::string& outDir,
                base::Logger* logger) {
  return DumpWithOptions(ctx, client, outDir, logger, nullptr);
}

}  // namespace nozzlefetch::downloader
