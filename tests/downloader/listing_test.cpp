/*
 * Runs readListing against a FakeClient that plays back a script of readings for one folder, some
 * with TLS close_notify, some without and some broken. Each test compares two things: the entries
 * or error that come back, and the number of list calls spent getting there. The table covers
 * which readings vouch for each other; the two tests after it cover a server's refusal and a stop
 * request.
 */
#include "downloader/listing.h"

#include <gtest/gtest.h>

#include <deque>
#include <stop_token>
#include <string>
#include <vector>

#include "fake_client.h"

namespace nozzlefetch::downloader {
namespace {

using ftp::Entry;
using ftp::Listing;
using testing::FakeClient;
using testing::file;
using testing::folder;

// Keeps the order given, so comparing two results also compares their order. Files x of size 1 and
// y of size 2 give "x:1 y:2"; a folder's name gets a trailing slash, and an empty list gives "".
std::string shown(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    out += (out.empty() ? "" : " ") + e.Name + (e.Kind == ftp::EntryKind::Folder ? "/" : "") +
           ":" + std::to_string(e.Size);
  }
  return out;
}

// Each case is the readings one folder gives, in order, and what is taken.
TEST(ReadListing, TakesAReadingOnlyWhenItsOwnReadingsVouchForIt) {
  const base::Error broke("tls read: connection closed inside a record");
  const std::vector<Entry> a = {file("x", 1), file("y", 2)};
  const std::vector<Entry> b = {file("x", 1)};
  // Same names as `a`, but y is now a folder, so comparing names alone would wrongly find
  // agreement.
  const std::vector<Entry> changed = {file("x", 1), folder("y")};
  const std::string differed =
      "the listing ended without TLS close_notify and differed on each of 3 readings (cut off?)";
  struct Case {
    const char* name;
    std::deque<base::Result<Listing>> readings;
    bool inStep;
    // Exact number of list calls: a case fails for reading once too often as well as for stopping
    // too early.
    int lists;
    std::string taken;  // shown(entries), or the error's message
  };
  // The flag in each Listing says whether close_notify arrived. Agreement looks at names and
  // kinds, not sizes or order: x:1 y:2 followed by y:9 x:1 agrees, and the later reading is
  // returned as it stands. Repeats count: {x, x} against {x} is no match, so that case needs a
  // third reading, where ignoring repeats would have ended it after two.
  const Case cases[] = {
      {"close_notify: taken at once", {Listing{a, true}}, true, 1, "x:1 y:2"},
      {"two equal readings", {Listing{a, false}, Listing{a, false}}, true, 2, "x:1 y:2"},
      {"a file grows between readings: the last reading's size",
       {Listing{a, false}, Listing{{file("y", 9), file("x", 1)}, false}}, true, 2, "y:9 x:1"},
      {"cut, then whole with close_notify", {Listing{b, false}, Listing{a, true}}, true, 2,
       "x:1 y:2"},
      {"cut once: the second and third agree",
       {Listing{b, false}, Listing{a, false}, Listing{a, false}}, true, 3, "x:1 y:2"},
      // The guard against comparing a reading with the one before only.
      {"readings A, B, A: the third agrees with the first",
       {Listing{a, false}, Listing{b, false}, Listing{a, false}}, true, 3, "x:1 y:2"},
      {"readings A, B, C", {Listing{a, false}, Listing{b, false}, Listing{changed, false}}, true, 3,
       differed},
      {"a name that changes kind is no agreement",
       {Listing{a, false}, Listing{changed, false}, Listing{b, false}}, true, 3, differed},
      {"a name listed twice is not once",
       {Listing{{file("x", 1), file("x", 1)}, false}, Listing{b, false},
        Listing{{file("x", 1)}, false}},
       true, 3, "x:1"},
      {"order, \".\" and \"..\" are no content",
       {Listing{{folder("."), file("y", 2), folder(".."), file("x", 1)}, false},
        Listing{a, false}},
       true, 2, "x:1 y:2"},
      {"broken once: read again", {broke, Listing{a, true}}, true, 2, "x:1 y:2"},
      {"broken between two readings without close_notify",
       {Listing{a, false}, broke, Listing{a, false}}, true, 3, "x:1 y:2"},
      {"broken twice: failed with the second", {broke, base::Error("426 aborted")}, true, 2,
       "426 aborted"},
      {"broken, the control connection out of step", {broke}, false, 1, broke.message()},
      {"broken after a reading that needs a second one",
       {Listing{a, false}, broke, broke}, true, 3, broke.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.readings["/d"] = c.readings;
    client.inStep = c.inStep;
    // This entry is in no expected result, so an answer taken from `listings` instead of the
    // scripted readings fails the case.
    client.listings["/d"] = {file("never", 0)};
    std::stop_source stop;
    base::Result<std::vector<Entry>> got = readListing(stop.get_token(), client, "/d");
    // An unexpected failure puts its message into the comparison instead of dereferencing a result
    // that holds no entries.
    EXPECT_EQ(got.ok() ? shown(*got) : got.error().message(), c.taken);
    EXPECT_EQ(client.listCount(), c.lists);
  }
}

// A refusal is no broken link: it is not read again.
TEST(ReadListing, RefusalIsNotReadAgain) {
  FakeClient client;
  client.listErrors.emplace("/d", base::Error("550 permission denied"));
  std::stop_source stop;
  base::Result<std::vector<Entry>> got = readListing(stop.get_token(), client, "/d");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "550 permission denied");
  EXPECT_EQ(client.listCount(), 1);
}

TEST(ReadListing, CancelledRunReadsNoMore) {
  FakeClient client;
  client.readings["/d"] = {Listing{{file("x", 1)}, false}};
  client.listings["/d"] = {file("x", 1)};
  std::stop_source stop;
  // The stop is requested from within the list call, so the run starts uncancelled. The one
  // reading lacks close_notify and would call for a second; a count of 1 shows that the stop
  // prevented it.
  client.onList = [&](const std::string&) { stop.request_stop(); };
  base::Result<std::vector<Entry>> got = readListing(stop.get_token(), client, "/d");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::isCancelled(got.error()));
  EXPECT_EQ(client.listCount(), 1);
}

}  // namespace
}  // namespace nozzlefetch::downloader
