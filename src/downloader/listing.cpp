/*
 * Obtains a folder's entries and decides when a reading counts as whole. Readings that end without
 * close_notify are held for the length of one call and compared by content, through sorted pointer
 * views that ignore order and size. A mismatch leads to another reading, up to the limit; an
 * agreeing one is moved out to the caller.
 */
#include "downloader/listing.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/strings.h"

namespace nozzlefetch::downloader {
namespace {

bool isContent(const ftp::Entry& entry) {
  return !entry.Name.empty() && entry.Name != "." && entry.Name != "..";
}

// The pointers lead into `entries`, which must outlive the result. Sorting by name, then kind,
// makes a pairwise comparison independent of listing order.
std::vector<const ftp::Entry*> namesInOrder(const std::vector<ftp::Entry>& entries) {
  std::vector<const ftp::Entry*> out;
  out.reserve(entries.size());
  for (const ftp::Entry& entry : entries) {
    if (isContent(entry)) out.push_back(&entry);
  }
  std::sort(out.begin(), out.end(), [](const ftp::Entry* a, const ftp::Entry* b) {
    return std::tie(a->Name, a->Kind) < std::tie(b->Name, b->Kind);
  });
  return out;
}

}  // namespace

bool sameNames(const std::vector<ftp::Entry>& a, const std::vector<ftp::Entry>& b) {
  const std::vector<const ftp::Entry*> left = namesInOrder(a);
  const std::vector<const ftp::Entry*> right = namesInOrder(b);
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](const ftp::Entry* x, const ftp::Entry* y) {
                      return x->Name == y->Name && x->Kind == y->Kind;
                    });
}

base::Result<std::vector<ftp::Entry>> readListing(std::stop_token ctx, FTPClient& client,
                                                  const std::string& dir) {
  std::vector<std::vector<ftp::Entry>> earlier;
  // Set once for the whole call. A broken reading does not enter `earlier`, so List may run up to
  // four times.
  bool readAgain = false;
  while (true) {
    base::Result<ftp::Listing> reading = client.List(dir);
    if (!reading.ok()) {
      // A dropped link mostly breaks one data connection, not the next.
      if (readAgain || ctx.stop_requested() || base::isCancelled(reading.error()) ||
          !client.ListAgain()) {
        return reading.error();
      }
      readAgain = true;
      continue;
    }
    // A cut between two TLS records looks like the end of the data; only
    // close_notify tells that this reading is whole.
    if (reading->CloseNotify) return std::move(reading->Entries);
    // Readings {a}, {a, b}, {a} succeed at the third, which matches the first though not the
    // second.
    for (const std::vector<ftp::Entry>& before : earlier) {
      if (sameNames(before, reading->Entries)) return std::move(reading->Entries);
    }
    if (static_cast<int>(earlier.size()) + 1 == kMaxReadings) {
      return base::Error(base::format(
          "the listing ended without TLS close_notify and differed on each of %d readings "
          "(cut off?)",
          kMaxReadings));
    }
    // Tested after the comparison, so an agreeing reading is still returned once a stop is
    // requested.
    if (ctx.stop_requested()) return base::cancelledError();
    earlier.push_back(std::move(reading->Entries));
  }
}

}  // namespace nozzlefetch::downloader
