/*
 * Runs whole mirror passes against a scripted FTP client and a temporary folder, then compares the
 * summary, the log, the events, the requests and the files on disk. A test fills the listings and
 * files of client_, calls run or runWithEvents, and reads the result together with log_, sent_ and
 * client_.requests. Hooks called while the client lists or reads let a test look at the disk or
 * request a stop in the middle of a pass. The last tests call the naming helpers directly, with no
 * pass around them.
 */
#include "downloader/dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/strings.h"
#include "downloader/dump_internal.h"
#include "downloader/paths.h"
#include "fake_client.h"
#include "temp_dir.h"

namespace nozzlefetch::downloader {
namespace {

using testing::CaptureLogger;
using testing::FakeClient;
using testing::file;
using testing::folder;
using testing::readFile;
using testing::TempDir;

// Shortens events to "kind path", or to the kind alone when there is no path, so that a whole pass
// compares as one list. Progress events for one file that follow each other count as one, because
// their number is not fixed.
std::vector<std::string> kindsAndPaths(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (e.Kind == kind::kFileProgress) {
      if (!out.empty() && out.back() == "file_progress " + e.Path) continue;  // any number
    }
    out.push_back(e.Path.empty() ? e.Kind : e.Kind + " " + e.Path);
  }
  return out;
}

// Members live as long as the test, so a second run in it sees the files, the log and the requests
// of the first. Tests that run more than one pass reset what would get in the way.
class DumpTest : public ::testing::Test {
 protected:
  // Without a queue the pass runs and sends no events; the summary and the log do not need one.
  DumpResult run(EventQueue* events = nullptr) {
    return DumpWithOptions(stop_.get_token(), client_, out(), &log_, events);
  }
  DumpResult runWithEvents() {
    DumpResult result = run(&queue_);
    // Drained after the pass has returned, so nothing makes room while it runs.
    sent_ = testing::drain(queue_);
    return result;
  }
  std::string out() const { return tmp_ / "out"; }
  // Each line the pass logs is about one file or folder that failed or was
  // skipped: a warning, which the journal can pick out.
  void expectOnlyWarnings() const {
    // The expected list is as long as the log: an empty log passes, and a single line of another
    // level fails.
    EXPECT_EQ(log_.levels,
              std::vector<base::LogLevel>(log_.lines.size(), base::LogLevel::kWarning));
  }

  TempDir tmp_;
  FakeClient client_;
  CaptureLogger log_;
  // A requested stop cannot be taken back, so once a test has stopped a pass, a further one with
  // this source would be cancelled too.
  std::stop_source stop_;
  // Has to hold all events of a pass, since a full queue takes no more and sent_ would then lack
  // some.
  EventQueue queue_{4096};
  std::vector<Event> sent_;
};

TEST_F(DumpTest, EmptyRoot) {
  // The folder itself, its parent and an entry without a name are passed over: they count neither
  // as found nor as failed.
  client_.listings["/"] = {folder("."), folder(".."), file("", 0)};
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err) << result.Err->message();
  EXPECT_EQ(kindsAndPaths(sent_),
            (std::vector<std::string>{"status", "list_start /", "scan_done", "done"}));
  EXPECT_EQ(sent_[0].Message, "Connected");
  EXPECT_EQ(sent_[1].Message, "Listing /");
  EXPECT_EQ(sent_[2].Message, "Scan complete");
  EXPECT_EQ(sent_[3].Message, "Done");
  EXPECT_EQ(result.Summary.FilesFound + result.Summary.Directories + result.Summary.Failed, 0);
  EXPECT_EQ(result.Summary.OutDir, out());
  EXPECT_TRUE(log_.lines.empty());
}

// The walk goes depth first: /d is entered where the root lists it, so /d/b is planned before /a.
// Downloads begin after scan_done and keep that order. The 4 bytes of /d/b and the 3 of /a make
// the total of 7.
TEST_F(DumpTest, FolderIsWalkedBeforeLaterFilesAndPlannedInOrder) {
  client_.listings["/"] = {folder("d"), file("a", 3)};
  client_.listings["/d"] = {file("b", 4)};
  client_.files["/a"] = {"aaa"};
  client_.files["/d/b"] = {"bbbb"};
  bool dirExistedWhenListed = false;
  client_.onList = [&](const std::string& path) {
    // Called from within the pass: the local folder must be there by the time the remote one is
    // listed.
    if (path == "/d") dirExistedWhenListed = testing::exists(out() + "/d");
  };
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err) << result.Err->message();
  EXPECT_EQ(kindsAndPaths(sent_),
            (std::vector<std::string>{"status", "list_start /", "list_start /d", "scan_done",
                                      "file_start /d/b", "file_progress /d/b", "file_done /d/b",
                                      "file_start /a", "file_progress /a", "file_done /a",
                                      "done"}));
  EXPECT_TRUE(dirExistedWhenListed);
  EXPECT_EQ(result.Summary.Directories, 1);
  EXPECT_EQ(result.Summary.FilesFound, 2);
  EXPECT_EQ(result.Summary.Downloaded, 2);
  EXPECT_EQ(result.Summary.TotalBytes, 7u);
  EXPECT_EQ(result.Summary.DoneBytes, 7u);
  EXPECT_EQ(readFile(out() + "/d/b"), "bbbb");
  EXPECT_EQ(readFile(out() + "/a"), "aaa");
  // This is "file_done /d/b". Its counters show the state at that moment, one file and 4 bytes,
  // not the final two files and 7 bytes.
  const Event& doneB = sent_[6];
  EXPECT_EQ(doneB.Message, "Downloaded");
  EXPECT_EQ(doneB.Downloaded, 1);
  EXPECT_EQ(doneB.DoneBytes, 4u);
  // mkdir takes the umask off the requested mode: with a umask of 077, 0755 becomes 0700.
  EXPECT_EQ(testing::permissions(out() + "/d"), 0755u & ~testing::currentUmask());
}

// Without the root there is nothing to mirror, so the pass returns an error and sends neither
// scan_done nor done. OutDir is filled in all the same.
TEST_F(DumpTest, UnlistableRootEndsThePass) {
  client_.listErrors.emplace("/", base::Error("550 permission denied"));
  DumpResult result = runWithEvents();
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "list FTP root: 550 permission denied");
  EXPECT_EQ(kindsAndPaths(sent_), (std::vector<std::string>{"status", "list_start /"}));
  EXPECT_EQ(result.Summary.OutDir, out());
}

// A folder below the root that cannot be listed does not end the pass. It counts as a directory
// and as a failure, and its local folder, made before the listing was tried, stays behind empty.
TEST_F(DumpTest, UnlistableFolderIsCountedAndSiblingsWalked) {
  client_.listings["/"] = {folder("bad"), folder("good")};
  client_.listErrors.emplace("/bad", base::Error("550 nope"));
  client_.listings["/good"] = {};
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"list failed for \"/bad\": 550 nope"}));
  expectOnlyWarnings();
  EXPECT_EQ(result.Summary.Failed, 1);
  EXPECT_EQ(result.Summary.Directories, 2);
  EXPECT_TRUE(std::filesystem::is_empty(out() + "/bad"));
  EXPECT_EQ(kindsAndPaths(sent_), (std::vector<std::string>{"status", "list_start /",
                                                            "list_start /bad", "list_start /good",
                                                            "scan_done", "done"}));
  // This is "list_start /good", sent after /bad had failed, so the running count is already 1.
  EXPECT_EQ(sent_[3].Failed, 1);
}

// A listing cut off between two TLS records ends like a whole one, only
// without close_notify: it is never taken on trust, and it is judged by its
// own readings alone, whatever other listings showed.
TEST_F(DumpTest, ListingIsJudgedByItsOwnReadings) {
  using ftp::Listing;
  // With a in the root and b and c in /d, found tells the outcomes apart: 3 for a whole walk, 2
  // when /d is taken without c, 1 when /d fails.
  const std::vector<ftp::Entry> root = {folder("d"), file("a", 1)};
  const std::vector<ftp::Entry> whole = {file("b", 1), file("c", 1)};
  struct Case {
    const char* name;
    bool closeNotify;
    // Answers for a path, used up one per LIST; after the last one the client answers from
    // listings again. A single cut reading for /d is thus followed by the whole listing.
    std::map<std::string, std::deque<base::Result<Listing>>> readings;
    std::vector<std::string> requests;
    std::vector<std::string> log;
    int found;
  };
  const base::Error broke("tls read: connection closed inside a record");
  // In "never close_notify, cut once" /d reads as {b}, {b, c}, {b, c}: the last two agree and are
  // taken. In "different each time" {}, {b} and {b, c} never agree, and after the third reading
  // the folder fails. A broken data connection is a different matter: it gets one more try.
  const Case cases[] = {
      {"close_notify: one reading each", true, {}, {"LIST /", "LIST /d"}, {}, 3},
      // A server that sends close_notify elsewhere: the cut is not told from
      // an empty folder's habit of leaving it out.
      {"without close_notify from a server that sends it: two agreeing readings",
       true,
       {{"/d", {Listing{{file("b", 1)}, false}, Listing{{file("b", 1)}, false}}}},
       {"LIST /", "LIST /d", "LIST /d"},
       {},
       2},
      {"cut once, whole when read again",
       true,
       {{"/d", {Listing{{file("b", 1)}, false}}}},
       {"LIST /", "LIST /d", "LIST /d"},
       {},
       3},
      {"never close_notify: each listing read twice", false, {},
       {"LIST /", "LIST /", "LIST /d", "LIST /d"}, {}, 3},
      {"never close_notify, cut once: read until two readings agree",
       false,
       {{"/d", {Listing{{file("b", 1)}, false}}}},
       {"LIST /", "LIST /", "LIST /d", "LIST /d", "LIST /d"},
       {},
       3},
      {"never close_notify, different each time",
       false,
       {{"/d", {Listing{{}, false}, Listing{{file("b", 1)}, false}, Listing{whole, false}}}},
       {"LIST /", "LIST /", "LIST /d", "LIST /d", "LIST /d"},
       {"list failed for \"/d\": the listing ended without TLS close_notify and differed on "
        "each of 3 readings (cut off?)"},
       1},
      // The root taken on two readings stays taken when later listings come
      // with close_notify.
      {"root without close_notify, the rest with it",
       true,
       {{"/", {Listing{root, false}, Listing{root, false}}}},
       {"LIST /", "LIST /", "LIST /d"},
       {},
       3},
      {"data connection broke once: read again", true,
       {{"/d", {broke}}, {"/", {broke}}},
       {"LIST /", "LIST /", "LIST /d", "LIST /d"},
       {},
       3},
      {"data connection broke twice: the folder fails", true,
       {{"/d", {broke, broke}}},
       {"LIST /", "LIST /d", "LIST /d"},
       {"list failed for \"/d\": " + broke.message()},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log lines would pile up from row to row, so both objects start afresh. The
    // output folder is kept: later rows find files already there, and the number of downloads
    // would differ between rows.
    client_ = FakeClient();
    log_ = CaptureLogger();
    client_.listings["/"] = root;
    client_.listings["/d"] = whole;
    client_.closeNotify = c.closeNotify;
    client_.readings = c.readings;
    for (const char* name : {"/a", "/d/b", "/d/c"}) client_.files[name] = {"x"};
    DumpResult result = run();
    ASSERT_FALSE(result.Err) << result.Err->message();
    // The walk is over before the first download, so the first listCount() requests are the LIST
    // ones; the RETR requests behind them are left out of the comparison.
    EXPECT_EQ(std::vector<std::string>(client_.requests.begin(),
                                       client_.requests.begin() + client_.listCount()),
              c.requests);
    EXPECT_EQ(log_.lines, c.log);
    expectOnlyWarnings();
    EXPECT_EQ(result.Summary.Failed, static_cast<int>(c.log.size()));
    EXPECT_EQ(result.Summary.FilesFound, c.found);
  }
}

// The root's listing broken twice ends the pass, as an unlistable root does.
TEST_F(DumpTest, RootBrokenTwiceEndsThePass) {
  const base::Error broke("tls read: connection closed inside a record");
  client_.listings["/"] = {file("a", 1)};
  // Exactly two errors: a third LIST would reach the good listing set above, and the pass would go
  // on instead of failing.
  client_.readings["/"] = {broke, broke};
  DumpResult result = run();
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "list FTP root: " + broke.message());
  EXPECT_EQ(client_.requests, (std::vector<std::string>{"LIST /", "LIST /"}));
}

TEST_F(DumpTest, RefusedAndUnsupportedEntriesAreLogged) {
  // The two refusals weigh differently. The link is logged and not counted as failed, while the
  // name with a backslash is logged and counted; neither adds to FilesFound.
  client_.listings["/"] = {testing::link("l"), file("a\\b", 5), file("ok", 2)};
  client_.files["/ok"] = {"ok"};
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err);
  // Names are escaped inside the quotes: the single backslash of the name is written as two in the
  // log, which takes four in this literal.
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "skipping unsupported FTP entry \"/l\" with type link",
                "invalid remote path in \"/\"/\"a\\\\b\": entry name must be a relative FTP path "
                "segment"}));
  expectOnlyWarnings();
  EXPECT_EQ(result.Summary.Failed, 1);
  EXPECT_EQ(result.Summary.FilesFound, 1);
  EXPECT_EQ(client_.retrCount(), 1);
}

// A line the listing parser could not read is most likely a file that
// would go missing: a warning that shows the line, a failure and an event.
TEST_F(DumpTest, UnreadableListingLinesFailTheirFolderVisibly) {
  // The three lines stand for a line with no name at its end, a line with a control character, and
  // a line longer than the log will show.
  const ftp::Entry split{"-rw-r--r-- 1 0 0 5 Jan 01 00:00 ", ftp::EntryKind::Unreadable, 0, {}};
  const ftp::Entry escape{"\x1b[2Jname", ftp::EntryKind::Unreadable, 0, {}};
  const ftp::Entry flood{std::string(300, 'x'), ftp::EntryKind::Unreadable, 0, {}};
  client_.listings["/"] = {folder("d"), file("ok", 2)};
  client_.listings["/d"] = {split, escape, flood};
  client_.files["/ok"] = {"ok"};
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err);
  // The escape byte is written out as \x1b, so that a terminal showing the log does not obey it.
  // Of the 300 bytes the first 256 are shown, and dots after the closing quote mark the cut.
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "unreadable line in the listing of \"/d\": \"-rw-r--r-- 1 0 0 5 Jan 01 00:00 \"",
                "unreadable line in the listing of \"/d\": \"\\x1b[2Jname\"",
                "unreadable line in the listing of \"/d\": \"" + std::string(256, 'x') + "\"..."}));
  expectOnlyWarnings();
  EXPECT_EQ(result.Summary.Failed, 3);
  EXPECT_EQ(result.Summary.FilesFound, 1);
  EXPECT_EQ(result.Summary.Downloaded, 1);
  // No file name is known for such a line, so the event carries the folder's path, once for each
  // line. The rest of the pass goes on, and /ok is still fetched.
  EXPECT_EQ(kindsAndPaths(sent_),
            (std::vector<std::string>{"status", "list_start /", "list_start /d", "file_failed /d",
                                      "file_failed /d", "file_failed /d", "scan_done",
                                      "file_start /ok", "file_progress /ok", "file_done /ok",
                                      "done"}));
  EXPECT_EQ(sent_[3].Message, "unreadable listing line \"-rw-r--r-- 1 0 0 5 Jan 01 00:00 \"");
  EXPECT_EQ(sent_[4].Message, "unreadable listing line \"\\x1b[2Jname\"");
  EXPECT_EQ(sent_[5].Failed, 3);
}

TEST_F(DumpTest, FoldersThatCannotBeMadeLocallyAreNotWalked) {
  // The length is given because the name holds a NUL; built from the literal alone it would end
  // after x. The expected event text below needs its length of 16 for the same reason.
  client_.listings["/"] = {folder("d"), folder(std::string("x\0y", 3))};
  client_.listings["/d"] = {file("never", 1)};
  ASSERT_TRUE(makeDirectories(out(), 0755).ok());
  testing::writeFile(out() + "/d", "a file where the folder belongs");
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err);
  // One folder fails because a file is in its place, the other because its name cannot be a local
  // path. Both count as directories and as failures.
  EXPECT_EQ(result.Summary.Failed, 2);
  EXPECT_EQ(result.Summary.Directories, 2);
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "create directory failed for \"" + out() + "/d\": mkdir " + out() +
                    "/d: Not a directory",
                "unsafe local directory for \"/x\\x00y\": unsafe remote path \"/x\\x00y\""}));
  expectOnlyWarnings();
  EXPECT_EQ(kindsAndPaths(sent_),
            (std::vector<std::string>{"status", "list_start /", "file_failed /d",
                                      std::string("file_failed /x\0y", 16), "scan_done", "done"}));
  EXPECT_EQ(sent_[2].Message, "mkdir " + out() + "/d: Not a directory");
  EXPECT_EQ(sent_[2].Failed, 1);
  // Neither folder is listed: with no local folder there is nowhere to put what it holds.
  EXPECT_EQ(client_.requests, (std::vector<std::string>{"LIST /"}));
}

TEST_F(DumpTest, HostileNamesNeverLeaveTheOutputFolder) {
  client_.listings["/"] = {file("..", 1),  folder(".."),      file("a/b", 1), folder("x/../.."),
                           file("/abs", 1), folder("c\\..\\.."), file("a\\b", 1),
                           folder("sub")};
  client_.listings["/sub"] = {file("..", 1), folder("../../.."), file("fine", 4)};
  client_.files["/sub/fine"] = {"fine"};
  DumpResult result = run();
  ASSERT_FALSE(result.Err);
  // Five names in the root contain a slash or a backslash, and "../../.." in /sub makes the sixth.
  // Entries named ".." are passed over without being counted, whether listed as a file or as a
  // folder.
  EXPECT_EQ(result.Summary.Failed, 6);
  EXPECT_EQ(result.Summary.FilesFound, 1);
  EXPECT_EQ(result.Summary.Downloaded, 1);
  std::vector<std::string> found;
  // Starts at the parent of the output folder, so a file written one level too high would be found
  // as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path())) {
    found.push_back(entry.path().string().substr(tmp_.path().size()));
  }
  // The iterator promises no order, so the paths are sorted before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"/out", "/out/sub", "/out/sub/fine"}));
}

// The stop arrives while /d is being listed. By then a has been counted, while b and z have not,
// and as downloads wait for the end of the walk there is no RETR at all.
TEST_F(DumpTest, CancelDuringWalkStopsBeforeAnyDownload) {
  client_.listings["/"] = {file("a", 1), folder("d"), file("z", 1)};
  client_.listings["/d"] = {file("b", 1)};
  client_.onList = [&](const std::string& path) {
    if (path == "/d") stop_.request_stop();
  };
  DumpResult result = runWithEvents();
  ASSERT_TRUE(result.Err);
  EXPECT_TRUE(base::isCancelled(*result.Err));
  EXPECT_EQ(result.Err->message(), "context canceled");
  EXPECT_EQ(client_.retrCount(), 0);
  EXPECT_EQ(kindsAndPaths(sent_),
            (std::vector<std::string>{"status", "list_start /", "list_start /d"}));
  EXPECT_EQ(result.Summary.FilesFound, 1);  // "b" was never looked at
}

TEST_F(DumpTest, CancelDuringTransferFailsThatFileAndStops) {
  client_.listings["/"] = {file("first", 2), file("big", 100), file("last", 1)};
  client_.files["/first"] = {"ok"};
  testing::FakeFile big{std::string(100, 'x'), 10};
  big.onRead = [&](std::size_t index) {
    // The stop comes in the midst of the transfer of /big, after /first is complete. So DoneBytes
    // stays at the 2 bytes of /first, and /last is never requested.
    if (index == 1) stop_.request_stop();
  };
  client_.files["/big"] = big;
  client_.files["/last"] = {"l"};
  DumpResult result = runWithEvents();
  ASSERT_TRUE(result.Err);
  EXPECT_TRUE(base::isCancelled(*result.Err));
  EXPECT_EQ(result.Summary.Downloaded, 1);
  EXPECT_EQ(result.Summary.Failed, 1);
  EXPECT_EQ(result.Summary.DoneBytes, 2u);
  EXPECT_EQ(client_.requests.back(), "RETR /big");
  // The partial copy of the failed file is removed and not left for a later pass to find.
  EXPECT_FALSE(testing::exists(out() + "/big.part"));
  ASSERT_FALSE(sent_.empty());
  // Nothing follows the failure of the interrupted file, not even a done event.
  EXPECT_EQ(sent_.back().Kind, kind::kFileFailed);
  EXPECT_EQ(sent_.back().Message, "write local file: context canceled");
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "download failed for \"/big\": write local file: context canceled"}));
  expectOnlyWarnings();
}

// The counts come from the pass itself and not from the events. The listed sizes 30 + 3 + 4 + 9
// make 46; without the 9 bytes of /gone 37 are done, so the skipped file counts as done too.
TEST_F(DumpTest, SummaryDoesNotDependOnTheQueue) {
  client_.listings["/"] = {folder("d"), file("a", 3), file("same", 4), file("gone", 9)};
  client_.listings["/d"] = {file("b", 30)};
  client_.files["/a"] = {"aaa"};
  client_.files["/d/b"] = {std::string(30, 'b'), 1};
  // "gone" is not served: it fails and adds nothing to DoneBytes.
  ASSERT_TRUE(makeDirectories(out(), 0755).ok());
  // Has the listed size of 4 bytes, so it is skipped. The client has no content for it, and a
  // download attempt would show as a second failure.
  testing::writeFile(out() + "/same", "1234");

  EventQueue tiny(1);
  const DumpResult full = run(&tiny);
  // Files already present at their listed size are skipped, so both downloads must go before the
  // second pass can count them again.
  std::filesystem::remove(out() + "/a");
  std::filesystem::remove(out() + "/d/b");
  const DumpResult none = run(nullptr);
  ASSERT_FALSE(full.Err);
  ASSERT_FALSE(none.Err);
  for (const Summary* s : {&full.Summary, &none.Summary}) {
    EXPECT_EQ(s->FilesFound, 4);
    EXPECT_EQ(s->Downloaded, 2);
    EXPECT_EQ(s->Skipped, 1);
    EXPECT_EQ(s->Failed, 1);
    EXPECT_EQ(s->Directories, 1);
    EXPECT_EQ(s->TotalBytes, 46u);
    EXPECT_EQ(s->DoneBytes, 37u);
  }
  // Nothing drains this queue: the pass must drop events when it is full, since waiting for room
  // would hang the test.
  EXPECT_EQ(tiny.size(), 1u);
}

// The folder is resolved against the working directory, and the "." and the closing slash
// disappear: "rel/./out/" ends as "/rel/out" below the temporary folder.
TEST_F(DumpTest, RelativeOutputFolderIsMadeAbsolute) {
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  client_.listings["/"] = {};
  DumpResult result = Dump(stop_.get_token(), client_, "rel/./out/", nullptr);
  // The working directory belongs to the whole process. It is put back before the assertions,
  // since a failed ASSERT leaves the function at once.
  std::filesystem::current_path(before);
  ASSERT_FALSE(result.Err);
  EXPECT_EQ(result.Summary.OutDir, tmp_.path() + "/rel/out");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "rel/out"));
}

// The output folder is made before the status event and the first LIST, so its failure leaves both
// the events and the requests empty.
TEST_F(DumpTest, OutputFolderThatIsAFileEndsThePassBeforeAnyEvent) {
  testing::writeFile(out(), "not a folder");
  DumpResult result = runWithEvents();
  ASSERT_TRUE(result.Err);
  // rfind from position 0 can match at the start alone, which makes this a test of the prefix; the
  // wording after it is left open.
  EXPECT_EQ(result.Err->message().rfind("create output directory: ", 0), 0u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(result.Summary.OutDir, out());
  EXPECT_TRUE(client_.requests.empty());
}

// Makes a folder that carries the server's `unique` fact. An equal value means the same folder on
// the server; an empty one says nothing, as if the fact were absent.
ftp::Entry uniqueFolder(std::string name, std::string unique) {
  ftp::Entry entry = folder(std::move(name));
  entry.Unique = std::move(unique);
  return entry;
}

// A loop whose listing changes at every level (here a file that grows), so
// that only the depth limit ends it.
TEST_F(DumpTest, FolderLoopIsCutBelowTheDepthLimit) {
  std::string dir = "/";
  // Runs one level beyond the limit, so the folder that is refused does have a listing, and it is
  // the limit that ends the walk, not a missing answer. The file has depth + 1 bytes, which makes
  // each listing differ from those above it.
  for (int depth = 0; depth <= kMaxFolderDepth + 1; ++depth) {
    const auto size = static_cast<uint64_t>(depth + 1);
    client_.listings[dir] = {folder("loop"), file("a", size)};
    // The root's own "/" is left out, or its file would be named "//a"; one level down the name is
    // "/loop/a".
    client_.files[(depth == 0 ? "" : dir) + "/a"] = {std::string(size, 'a')};
    dir = depth == 0 ? "/loop" : dir + "/loop";
  }
  std::string cut;
  // Counting from 0 gives one "/loop" more than the limit: with 32 levels allowed, cut names the
  // folder at level 33, the first one refused.
  for (int depth = 0; depth <= kMaxFolderDepth; ++depth) cut += "/loop";
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err) << result.Err->message();
  EXPECT_EQ(result.Summary.FilesFound, kMaxFolderDepth + 1);
  EXPECT_EQ(result.Summary.Downloaded, kMaxFolderDepth + 1);
  EXPECT_EQ(result.Summary.Directories, kMaxFolderDepth + 1);
  EXPECT_EQ(result.Summary.Failed, 1);
  // What is not a RETR is a LIST. Levels 0 to 32 are listed once each, which makes 33; the refused
  // folder is not asked for.
  EXPECT_EQ(client_.requests.size() - static_cast<std::size_t>(client_.retrCount()),
            static_cast<std::size_t>(kMaxFolderDepth + 1));
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"not walking \"" + cut +
                                                  "\": deeper than 32 folder levels"}));
  expectOnlyWarnings();
  const auto failed = std::find_if(sent_.begin(), sent_.end(),
                                   [](const Event& e) { return e.Kind == kind::kFileFailed; });
  ASSERT_NE(failed, sent_.end());
  EXPECT_EQ(failed->Path, cut);
  EXPECT_EQ(failed->Message, "deeper than 32 folder levels");
  EXPECT_EQ(failed->Failed, 1);
  EXPECT_FALSE(testing::exists(out() + cut));
  // Taking off the first five characters, one "/loop", gives the deepest folder that is still
  // walked. Its file must have arrived, while the refused folder below it is not even made.
  EXPECT_TRUE(testing::exists(out() + cut.substr(5) + "/a"));
}

// Links to folders above that the listing shows as folders, with no
// `unique` fact (a DOS listing has no form for a link): each is listed once,
// repeats a listing above it and fails; the walk stays as small as the tree.
TEST_F(DumpTest, FolderThatRepeatsAListingAboveIsNotWalked) {
  client_.listings["/"] = {folder("l1"), file("a", 1), folder("sub"), folder("l2")};
  client_.listings["/sub"] = {file("b", 2), folder("up"), folder("here"), folder("deeper")};
  client_.listings["/sub/deeper"] = {file("c", 3)};
  // Makes the left path answer with the listing of the right one, so /sub/up shows the contents of
  // the root again.
  client_.links = {{"/l1", "/"}, {"/l2", "/"}, {"/sub/up", "/"}, {"/sub/here", "/sub"}};
  client_.files["/a"] = {"a"};
  client_.files["/sub/b"] = {"bb"};
  client_.files["/sub/deeper/c"] = {"ccc"};
  // Without the check this walk grows as 2^depth: fail fast instead.
  client_.onList = [&](const std::string&) {
    if (client_.listCount() > 100) stop_.request_stop();
  };
  DumpResult result = runWithEvents();
  ASSERT_FALSE(result.Err) << result.Err->message();
  // The root, three folders below it and three below /sub. That a folder repeats one above is
  // known only from its listing, so each of the four links costs one LIST before it fails, and
  // nothing below it is asked for.
  EXPECT_EQ(client_.listCount(), 7);
  EXPECT_EQ(result.Summary.Directories, 6);
  EXPECT_EQ(result.Summary.Failed, 4);
  EXPECT_EQ(result.Summary.FilesFound, 3);
  EXPECT_EQ(result.Summary.Downloaded, 3);
  const auto line = [](const char* path, const char* above) {
    return base::format("not walking \"%s\": same listing as \"%s\" above it (a folder link?)",
                        path, above);
  };
  // The second name is the folder whose listing was repeated, which need not be the parent:
  // /sub/up repeats the root, /sub/here repeats /sub.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{line("/l1", "/"), line("/sub/up", "/"),
                                                  line("/sub/here", "/sub"), line("/l2", "/")}));
  expectOnlyWarnings();
  std::vector<std::string> walk = kindsAndPaths(sent_);
  // Checked first because resize would fill a shorter list with empty strings and blur the message
  // of the comparison below.
  ASSERT_GE(walk.size(), 13u);
  walk.resize(13);  // the downloads follow
  EXPECT_EQ(walk,
            (std::vector<std::string>{"status", "list_start /", "list_start /l1", "file_failed /l1",
                                      "list_start /sub", "list_start /sub/up",
                                      "file_failed /sub/up", "list_start /sub/here",
                                      "file_failed /sub/here", "list_start /sub/deeper",
                                      "list_start /l2", "file_failed /l2", "scan_done"}));
  EXPECT_EQ(sent_[3].Message, "same listing as \"/\" above it (a folder link?)");
  EXPECT_EQ(sent_[3].Failed, 1);
  // This is "file_failed /l2", the last of the four, so its running count is 4.
  EXPECT_EQ(sent_[11].Failed, 4);
  EXPECT_TRUE(std::filesystem::is_empty(out() + "/l1"));  // made before it was listed
  EXPECT_EQ(readFile(out() + "/sub/deeper/c"), "ccc");
}

// Listings that nearly repeat one above belong to real folders and are
// walked; one that repeats it in another order, with "." and "..", is not.
TEST_F(DumpTest, OnlyAnExactRepeatOfAListingAboveStopsTheWalk) {
  // Each listing down the chain of x folders departs from those above in the detail named beside
  // it, and the walk goes on. The last one holds the root's two entries in reverse; order, "." and
  // ".." do not count, so it is a repeat of "/".
  client_.listings["/"] = {folder("x"), file("a", 1)};
  client_.listings["/x"] = {folder("x"), file("a", 2)};                    // a size
  client_.listings["/x/x"] = {folder("x"), file("b", 1)};                  // a name
  client_.listings["/x/x/x"] = {folder("x"), folder("a")};                 // a kind
  client_.listings["/x/x/x/a"] = {};
  client_.listings["/x/x/x/x"] = {folder("x"), file("a", 1), file("c", 0)};  // one more
  client_.listings["/x/x/x/x/x"] = {folder("x")};                           // one fewer
  client_.listings["/x/x/x/x/x/x"] = {folder("."), file("a", 1), folder(".."), folder("x")};
  client_.files["/a"] = {"a"};
  client_.files["/x/a"] = {"aa"};
  client_.files["/x/x/b"] = {"b"};
  client_.files["/x/x/x/x/a"] = {"a"};
  client_.files["/x/x/x/x/c"] = {""};
  DumpResult result = run();
  ASSERT_FALSE(result.Err) << result.Err->message();
  // Seven listings down the chain, from the root to the sixth x, and one for the empty folder "a"
  // beside it.
  EXPECT_EQ(client_.listCount(), 8);
  EXPECT_EQ(result.Summary.FilesFound, 5);
  EXPECT_EQ(result.Summary.Downloaded, 5);
  EXPECT_EQ(result.Summary.Failed, 1);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "not walking \"/x/x/x/x/x/x\": same listing as \"/\" above it (a "
                            "folder link?)"}));
}

// The server's `unique` fact, from the folder's own listing (".") or from
// its parent's, names a folder above: skipped like the link it is.
TEST_F(DumpTest, FolderThatIsItsOwnAncestorIsSkipped) {
  // The root learns its own value r from ".", and sub gets s from the root's listing. So loop and
  // up lead back to r, self and back to s. The value t is new, and the empty one of twin matches
  // nothing, so both are walked.
  client_.listings["/"] = {uniqueFolder(".", "r"), uniqueFolder("loop", "r"),
                           uniqueFolder("sub", "s"), file("a", 1)};
  client_.listings["/sub"] = {uniqueFolder("up", "r"), uniqueFolder("self", "s"),
                              uniqueFolder("other", "t"), uniqueFolder("twin", "")};
  client_.listings["/sub/other"] = {uniqueFolder("back", "s")};
  client_.listings["/sub/twin"] = {};
  client_.files["/a"] = {"a"};
  DumpResult result = run();
  ASSERT_FALSE(result.Err) << result.Err->message();
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "skipping folder loop \"/loop\": same folder as one above it",
                "skipping folder loop \"/sub/up\": same folder as one above it",
                "skipping folder loop \"/sub/self\": same folder as one above it",
                "skipping folder loop \"/sub/other/back\": same folder as one above it"}));
  expectOnlyWarnings();
  // A loop found by its `unique` fact is noticed before the folder is made or listed. It therefore
  // counts neither as a directory nor as a failure, unlike a folder that repeats a listing, and
  // sub, other and twin remain.
  EXPECT_EQ(result.Summary.Directories, 3);
  EXPECT_EQ(result.Summary.Failed, 0);
  EXPECT_EQ(result.Summary.Downloaded, 1);
  EXPECT_EQ(client_.requests,
            (std::vector<std::string>{"LIST /", "LIST /sub", "LIST /sub/other", "LIST /sub/twin",
                                      "RETR /a"}));
  EXPECT_FALSE(testing::exists(out() + "/loop"));
}

// Another run's lock, taken the way a run takes it: on the folder itself.
class OtherRun {
 public:
  // A flock belongs to the open file description, so a second open of the folder conflicts with
  // the pass's lock even within one process. O_DIRECTORY makes the open fail if the path is not a
  // folder.
  explicit OtherRun(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  // Closing the descriptor gives up the lock, so a temporary OtherRun holds it no longer than the
  // expression it stands in.
  ~OtherRun() {
    if (fd_ >= 0) ::close(fd_);
  }
  // LOCK_NB returns at once when the lock is taken; waiting for it inside the pass's own thread
  // would never end. The lock can be had only if the folder was opened.
  bool lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

TEST_F(DumpTest, OutputFolderIsLockedForThePassAndASecondRunTouchesNothing) {
  client_.listings["/"] = {folder("d"), file("a", 1)};
  client_.listings["/d"] = {};
  client_.files["/a"] = {"a"};
  bool lockedDuringWalk = false;
  // Set anew at each listing, so what remains is the answer at /d, in the middle of the walk.
  client_.onList = [&](const std::string&) { lockedDuringWalk = !OtherRun(out()).lock(); };
  ASSERT_FALSE(run().Err);
  EXPECT_TRUE(lockedDuringWalk);
  EXPECT_TRUE(OtherRun(out()).lock()) << "released when the pass ends";

  // Begins again with an empty folder, so the check at the end shows that the refused pass wrote
  // nothing into it.
  std::filesystem::remove_all(out());
  ASSERT_TRUE(makeDirectories(out(), 0755).ok());
  OtherRun other(out());
  ASSERT_TRUE(other.lock());
  // Drops the requests of the first pass; any that appear now would come from the second.
  client_.requests.clear();
  DumpResult result = runWithEvents();
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "output directory \"" + out() + "\" is in use by another run");
  EXPECT_EQ(result.Summary.OutDir, out());
  EXPECT_EQ(result.Summary.FilesFound + result.Summary.Directories + result.Summary.Failed, 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_TRUE(std::filesystem::is_empty(out()));
}

// A download is written under a temporary name first, for N normally "N.part". The server lists a
// file of that name, already fetched by then, which the temporary copy would destroy. For M both
// "M.part" and "M.part.1" are listed, so the next number is used, and "M.part.2" must be gone
// afterwards.
TEST_F(DumpTest, ListedPartFileSurvivesDownloadOfItsBase) {
  client_.listings["/"] = {file("N.part", 7), file("N", 3), file("M", 1), file("M.part", 2),
                           file("M.part.1", 3)};
  client_.files["/N.part"] = {"partial"};
  client_.files["/N"] = {"new"};
  client_.files["/M"] = {"m"};
  client_.files["/M.part"] = {"mp"};
  client_.files["/M.part.1"] = {"mp1"};
  DumpResult result = run();
  ASSERT_FALSE(result.Err) << result.Err->message();
  EXPECT_EQ(result.Summary.Downloaded, 5);
  EXPECT_EQ(readFile(out() + "/N.part"), "partial");
  EXPECT_EQ(readFile(out() + "/N"), "new");
  EXPECT_EQ(readFile(out() + "/M.part"), "mp");
  EXPECT_EQ(readFile(out() + "/M.part.1"), "mp1");
  EXPECT_EQ(readFile(out() + "/M"), "m");
  EXPECT_FALSE(testing::exists(out() + "/M.part.2"));
}

// Folders that differ in case only: where the disk keeps them as one (a link
// stands in for a disk that ignores case), the later one is failed and not
// walked, so none of its files is skipped against the other's copy; where
// they are two folders both are mirrored.
TEST_F(DumpTest, FolderThatTheDiskKeepsAsAnEarlierOneIsNotWalked) {
  client_.listings["/"] = {folder("Models"), folder("models"), folder("Docs"), folder("docs")};
  client_.listings["/Models"] = {file("x.gcode", 3)};
  client_.listings["/models"] = {file("x.gcode", 3)};
  client_.listings["/Docs"] = {file("a", 1)};
  client_.listings["/docs"] = {file("a", 1)};
  client_.files["/Models/x.gcode"] = {"ABC"};
  client_.files["/models/x.gcode"] = {"abc"};
  client_.files["/Docs/a"] = {"D"};
  client_.files["/docs/a"] = {"d"};
  ASSERT_TRUE(makeDirectories(out() + "/Models", 0755).ok());
  // The target is relative to the link's own folder. The test needs a disk that tells letter case
  // apart: elsewhere "models" would exist already and symlink would fail.
  ASSERT_EQ(::symlink("Models", (out() + "/models").c_str()), 0);
  DumpResult result = run();
  ASSERT_FALSE(result.Err);
  EXPECT_EQ(result.Summary.Failed, 1);
  EXPECT_EQ(result.Summary.Downloaded, 3);
  // Both x.gcode files have 3 bytes. Were /models walked, its file would find the copy from
  // /Models at the right size and be skipped, although the contents differ.
  EXPECT_EQ(result.Summary.Skipped, 0);
  EXPECT_EQ(log_.lines, std::vector<std::string>{
                            "not walking \"/models\": same local folder as \"/Models\": the "
                            "output folder's disk ignores letter case"});
  EXPECT_EQ(readFile(out() + "/Models/x.gcode"), "ABC");
  EXPECT_EQ(readFile(out() + "/Docs/a"), "D");
  EXPECT_EQ(readFile(out() + "/docs/a"), "d");
  // The folder is refused before it is listed, not after.
  EXPECT_EQ(std::count(client_.requests.begin(), client_.requests.end(), "LIST /models"), 0);
}

// An empty result is expected for b and c, whose plain ".part" name is free, for 250 bytes, where
// 250 + 5 just reaches 255, and for 256 bytes, where the name itself is over the limit. A longer
// stem is cut: for 249 bytes ".part" is listed, ".part.1" needs a stem of 248 and is listed as
// well, so ".part.2" follows with 248 + 7 = 255.
TEST(PartNameFor, SkipsListedNamesAndStaysWithinTheNameLimit) {
  const std::string n253(253, 'n');
  const std::string n250(250, 'n');
  const std::string n249(249, 'n');
  // "é" is two bytes: a cut never splits it.
  const std::string accented = std::string(249, 'e') + "\xc3\xa9" + "xyz";
  // A disk that ignores letter case keeps "D.gcode.PART" and "D.gcode.part" as one file.
  std::vector<ftp::Entry> entries;
  for (const std::string& name :
       {std::string("a"), std::string("a.part"), std::string("a.part.1"), std::string("b"),
        std::string("c.part.1"), std::string("D.gcode.PART"), std::string("D.gcode"),
        std::string("E.Part"), std::string("E"), n253, n249, n249 + ".part",
        std::string(248, 'n') + ".part.1", std::string(255, 'z'), accented}) {
    entries.push_back(file(name, 1));
  }
  // The look-up goes by folded names, so the listed "D.gcode.PART" blocks "D.gcode.part" and
  // ".part.1" is the next choice.
  const std::vector<std::string> listed = foldedNames(entries);
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"a", "a.part.2"},
      {"b", ""},
      {"c", ""},
      {"D.gcode", "D.gcode.part.1"},
      {"E", "E.part.1"},
      {n253, n250 + ".part"},
      {n249, std::string(248, 'n') + ".part.2"},
      {std::string(250, 'n'), ""},
      {std::string(251, 'n'), n250 + ".part"},
      {std::string(255, 'z'), std::string(250, 'z') + ".part"},
      {std::string(256, 'y'), ""},
      {accented, std::string(249, 'e') + ".part"},
  };
  for (const Case& c : cases) {
    // Traces the length, since the long names differ in little else.
    SCOPED_TRACE(c.name.size());
    const std::string got = partNameFor(c.name, listed, 255);
    EXPECT_EQ(got, c.want);
    // The limit is in bytes, not letters: the accented name has 254 bytes, and a stem of 250 would
    // end inside the "é", so the cut falls back to 249.
    EXPECT_LE(got.size(), 255u);
  }
}

TEST(CaseFoldGroups, OnlyFilesThatDifferInCaseAreGrouped) {
  const std::vector<ftp::Entry> entries = {
      file("A.gcode", 1), file("b.txt", 2),   folder("B.TXT"), file("a.gcode", 3),
      file(".", 0),       file("A.GCODE", 4), file("b.txt", 2),
  };
  const foldGroups groups = caseFoldGroups(entries);
  // Shared has one flag for each entry in the order of the listing; the assertion guards the
  // indexing below.
  ASSERT_EQ(groups.Shared.size(), entries.size());
  // b.txt is marked in both places because it is listed twice, not because of the folder B.TXT:
  // folders join no group. The "." entry is passed over.
  EXPECT_EQ(groups.Shared, (std::vector<bool>{true, true, false, true, false, true, true}));
  using Names = std::vector<std::string>;
  EXPECT_EQ(groups.Before[0], Names{});
  EXPECT_EQ(groups.Before[3], (Names{"A.gcode"}));
  // Holds the other spellings listed earlier, in the order of the listing; what comes later is
  // left out, so the first of a group has none.
  EXPECT_EQ(groups.Before[5], (Names{"A.gcode", "a.gcode"}));
  EXPECT_EQ(groups.Before[6], Names{});  // the same name listed twice

  // Where nothing is grouped Shared is empty, not a row of false flags, so a caller must check for
  // that before it indexes by entry.
  EXPECT_TRUE(caseFoldGroups({file("a", 1), file("b", 1), folder("A")}).Shared.empty());
}

}  // namespace
}  // namespace nozzlefetch::downloader
