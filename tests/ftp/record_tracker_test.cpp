/*
 * Cuts a stream of three records at chosen lengths, feeds the kept part to a RecordTracker in
 * pieces of different sizes, and checks that it reports a boundary only between whole records.
 */
#include <string>

#include <gtest/gtest.h>

#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {
namespace {

// Builds a five-byte header followed by the body. The length is big-endian: 300 becomes the bytes
// 1 and 44.
std::string record(std::size_t body) {
  std::string out = {'\x17', '\x03', '\x03', static_cast<char>(body >> 8), static_cast<char>(body & 0xff)};
  out.append(body, 'x');
  return out;
}

// Tells a clean TCP close (after a whole record) from a truncated record.
TEST(RecordTracker, KnowsWhetherTheStreamStopsBetweenRecords) {
  const std::string two = record(300) + record(0) + record(17);
  struct Case {
    const char* name;
    std::size_t cut;
    bool boundary;
  };
  // The first record ends at 5 + 300 = 305, and the empty one adds only its header, giving 310.
  const Case cases[] = {
      {"nothing yet", 0, true},
      {"inside the first header", 3, false},
      {"header complete, body missing", 5, false},
      {"body cut short", 200, false},
      {"after the first record", 305, true},
      {"after the empty record", 310, true},
      {"last byte missing", two.size() - 1, false},
      {"everything", two.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer must not depend on how reads split the stream, even inside a header.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, two.size()}) {
      RecordTracker tracker;
      for (std::size_t pos = 0; pos < c.cut; pos += piece) {
        tracker.consume(std::span<const char>(two.data() + pos, std::min(piece, c.cut - pos)));
      }
      EXPECT_EQ(tracker.atBoundary(), c.boundary) << "piece " << piece;
    }
  }
}

}  // namespace
}  // namespace nozzlefetch::ftp
