#include "downloader/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fake_client.h"
#include "temp_dir.h"

namespace nozzlefetch::downloader {
namespace {

using testing::FakeClient;
using testing::readFile;
using testing::TempDir;

constexpr uint64_t kDoneBefore = 100;
constexpr uint64_t kTotalBytes = 1000;

/// A clock that moves by `step` on every reading.
/// Copies share one reading count.
struct SteppingClock {
  explicit SteppingClock(std::chrono::milliseconds s) : step(s) {}
  std::chrono::milliseconds step;
  std::shared_ptr<int> readings = std::make_shared<int>(0);
  base::TimePoint operator()() const {
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(1) +
                    step * (*readings)++;
    return base::TimePoint::fromWall(at);
  }
};

class DownloadFileTest : public ::testing::Test {
 protected:
  DownloadOutcome fetch(const std::string& remote, uint64_t size, TransferOptions options = {}) {
    return downloadFile(stop_.get_token(), client_, remote, out_.path(), size, kDoneBefore,
                        kTotalBytes, &events_, options);
  }
  std::vector<Event> events() { return testing::drain(events_); }
  std::vector<Event> progress() {
    std::vector<Event> out;
    for (Event& e : events()) {
      if (e.Kind == kind::kFileProgress) out.push_back(std::move(e));
    }
    return out;
  }

  TempDir out_;
  FakeClient client_;
  std::stop_source stop_;
  EventQueue events_{4096};
};

TEST_F(DownloadFileTest, ZeroByteFileIsCreatedWithoutProgress) {
  client_.files["/empty"] = {""};
  DownloadOutcome got = fetch("/empty", 0);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_FALSE(got.Skipped);
  EXPECT_EQ(got.Bytes, 0u);
  EXPECT_TRUE(testing::exists(out_ / "empty"));
  EXPECT_FALSE(testing::exists(out_ / "empty.part"));
  const std::vector<Event> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, kind::kFileStart);
  EXPECT_EQ(sent[0].Path, "/empty");
  EXPECT_EQ(sent[0].TotalBytes, kTotalBytes);
  EXPECT_EQ(sent[0].DoneBytes, kDoneBefore);
  EXPECT_EQ(sent[0].CurrentTotal, 0u);
  EXPECT_EQ(sent[0].Message, "");
}

TEST_F(DownloadFileTest, SameSizeIsSkippedWithoutAskingTheServer) {
  testing::writeFile(out_ / "keep", "local!");
  DownloadOutcome got = fetch("/keep", 6);
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(got.Skipped);
  EXPECT_EQ(got.Bytes, 6u);
  EXPECT_EQ(client_.retrCount(), 0);
  EXPECT_EQ(readFile(out_ / "keep"), "local!");
  const std::vector<Event> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, kind::kFileStart);
}

TEST_F(DownloadFileTest, OtherSizeIsReplacedWithFileModeAndParents) {
  ASSERT_EQ(::mkdir((out_ / "a").c_str(), 0755), 0);
  testing::writeFile(out_ / "a/f", "old");
  client_.files["/a/f"] = {"brand new content"};
  client_.files["/x/y/g"] = {"g"};
  DownloadOutcome got = fetch("/a/f", 17);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_EQ(got.Bytes, 17u);
  EXPECT_EQ(readFile(out_ / "a/f"), "brand new content");
  ASSERT_FALSE(fetch("/x/y/g", 1).Err);
  const unsigned mask = testing::currentUmask();
  EXPECT_EQ(testing::permissions(out_ / "x/y/g"), 0644u & ~mask);
  EXPECT_EQ(testing::permissions(out_ / "x/y"), 0755u & ~mask);
  EXPECT_TRUE(client_.lastStreamClosed);
}

TEST_F(DownloadFileTest, FailuresKeepTheOldCopyAndLeaveNoPart) {
  struct Case {
    const char* name;
    testing::FakeFile remote;
    bool retrRefused;
    const char* wantMessage;
  };
  const Case cases[] = {
      {"refused", {"x"}, true, "retrieve remote file: 550 denied"},
      {"read error", testing::FakeFile("abcdefghijklmn").failRead("connection reset"), false,
       "write local file: connection reset"},
      {"final reply", testing::FakeFile("abcdefghijklmn").failClose("451 aborted"), false,
       "finish remote transfer: 451 aborted"},
      // The stream ends cleanly and the server says 226, yet bytes are missing.
      {"short", {"abcdefghij"}, false, "finish remote transfer: only 10 of 14 bytes arrived"},
      {"empty", {""}, false, "finish remote transfer: only 0 of 14 bytes arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(out_ / "f", "old");
    client_.files["/f"] = c.remote;
    client_.retrErrors.clear();
    if (c.retrRefused) client_.retrErrors.emplace("/f", base::Error("550 denied"));
    DownloadOutcome got = fetch("/f", 14);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->message(), c.wantMessage);
    EXPECT_EQ(readFile(out_ / "f"), "old");
    EXPECT_FALSE(testing::exists(out_ / "f.part"));
    if (!c.retrRefused) {
      EXPECT_TRUE(client_.lastStreamClosed);
    }
  }
}

// A connection whose early close_notify may have spoilt a transfer offers
// one more try: taken when the transfer failed, never for a fault of the
// local file, which would only repeat (and would cost the connection its
// early close_notify), nor once cancelled. The file starts once either way.
TEST_F(DownloadFileTest, OnlyAFailedTransferIsTriedAgainWithoutEarlyClose) {
  struct Case {
    const char* name;
    testing::FakeFile remote;
    std::function<void()> local;  // spoils the local side
    int wantRetrs;
    std::string partName = {};
  };
  const std::string part = out_ / "f.part";
  const std::string target = out_ / "f";
  const Case cases[] = {
      {"read error", testing::FakeFile("abcdefghijklmn").failRead("connection reset"), nullptr, 2},
      {"final reply", testing::FakeFile("abcdefghijklmn").failClose("451 aborted"), nullptr, 2},
      {"short", {"abcdefghij"}, nullptr, 2},
      // A name no disk takes.
      {"temporary not creatable", {"abcdefghijklmn"}, [] {}, 1, std::string(5000, 'p')},
      {"copy not movable into place", {"abcdefghijklmn"}, [&] { ASSERT_EQ(::mkdir(target.c_str(), 0755), 0); },
       1},
      {"cancelled", testing::FakeFile("abcdefghijklmn").failRead("connection reset"),
       [&] { stop_.request_stop(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = std::stop_source();
    ::rmdir(part.c_str());
    ::rmdir(target.c_str());
    client_.files["/f"] = c.remote;
    client_.requests.clear();
    client_.earlyCloseRetries = 1;
    if (c.local) c.local();
    events();
    TransferOptions options;
    options.PartName = c.partName;
    DownloadOutcome got = fetch("/f", 14, options);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(client_.retrCount(), c.wantRetrs) << got.Err->message();
    EXPECT_EQ(client_.earlyCloseRetries, 2 - c.wantRetrs);
    int starts = 0;
    for (const Event& e : events()) starts += e.Kind == kind::kFileStart;
    EXPECT_EQ(starts, 1);
    if (!c.local) {
      EXPECT_FALSE(testing::exists(part));
    }
  }
}

TEST_F(DownloadFileTest, DirectoryAtTargetFailsTheRename) {
  ASSERT_EQ(::mkdir((out_ / "d").c_str(), 0755), 0);
  client_.files["/d"] = {"data"};
  DownloadOutcome got = fetch("/d", 0);  // size 0 would match an empty file, never a directory
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message().rfind("move completed file into place: ", 0), 0u)
      << got.Err->message();
  EXPECT_FALSE(testing::exists(out_ / "d.part"));
  EXPECT_EQ(client_.retrCount(), 1);
}

// Marks `path` as a temporary file of this tool; false where the disk
// cannot keep the mark.
bool markAsOurs(const std::string& path) {
  return ::setxattr(path.c_str(), kPartMark, "1", 1, 0) == 0;
}

// Whatever stands at NAME.part is never written into nor renamed into place:
// the copy is a new file of this run, so another file linked there, another
// user's file and another program's open descriptor all stay out of it. Only
// a leftover that carries the mark of an interrupted run is removed; anything
// else stays as it was and the copy goes through NAME.part.1.
TEST_F(DownloadFileTest, LeftoverPartIsNeverAdopted) {
  const std::string part = out_ / "f.part";
  const std::string other = out_ / "g.gcode";
  int writer = -1;
  // Where the disk keeps no mark, an interrupted run's file is one like any other.
  bool ours = false;
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* laterWrite = "";  // by the program that holds it open
  };
  const Case cases[] = {
      {"left by an interrupted run",
       [&] {
         testing::writeFile(part, std::string(5000, 'z'));
         ours = markAsOurs(part);
       }},
      {"a user's file of that name, or a mirrored copy",
       [&] { testing::writeFile(part, std::string(5000, 'z')); }},
      {"hard link to another mirrored file",
       [&] { ASSERT_EQ(::link(other.c_str(), part.c_str()), 0); }},
      {"held open by a writing program",
       [&] {
         writer = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(writer, 0);
         ASSERT_EQ(::write(writer, "before", 6), 6);
       },
       "after"},
      // Last: it needs root, and skips the test without it.
      {"world-writable file of another user", [&] {
         if (::geteuid() != 0) GTEST_SKIP() << "planting a file as nobody needs root";
         ASSERT_EQ(::chmod(out_.path().c_str(), 0777), 0);
         ASSERT_TRUE(testing::asNobody([&] {
           ::umask(0);
           const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
           return fd >= 0 && ::write(fd, "planted", 7) == 7;
         }));
         struct stat planted {};
         ASSERT_EQ(::stat(part.c_str(), &planted), 0);
         ASSERT_NE(planted.st_uid, ::geteuid());
       }},
  };
  const unsigned mask = testing::currentUmask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(other, "the other file");
    testing::writeFile(out_ / "f", "old");
    ours = false;
    c.plant();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const std::string planted = readFile(part);
    client_.files["/f"] = {"the server's bytes"};
    DownloadOutcome got = fetch("/f", 18);
    ASSERT_FALSE(got.Err) << got.Err->message();
    if (writer >= 0) {
      ASSERT_EQ(::write(writer, "after", 5), 5);
      ::close(writer);
      writer = -1;
    }
    EXPECT_EQ(readFile(out_ / "f"), "the server's bytes");
    struct stat copy {};
    ASSERT_EQ(::stat((out_ / "f").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, ::geteuid());
    EXPECT_EQ(copy.st_mode & 07777, 0644u & ~mask);
    EXPECT_EQ(copy.st_nlink, 1u);
    char mark[8];
    EXPECT_LT(::getxattr((out_ / "f").c_str(), kPartMark, mark, sizeof mark), 0);
    EXPECT_EQ(readFile(other), "the other file");
    EXPECT_FALSE(testing::exists(out_ / "f.part.1"));
    if (ours) {
      EXPECT_FALSE(testing::exists(part));
    } else {
      EXPECT_EQ(readFile(part), planted + c.laterWrite);
      ASSERT_EQ(::unlink(part.c_str()), 0);
    }
  }
}

// A link planted at NAME.part is neither followed nor removed.
TEST_F(DownloadFileTest, PlantedLinkAtPartIsNotFollowed) {
  TempDir elsewhere;
  testing::writeFile(elsewhere / "victim", "precious");
  ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), (out_ / "f.part").c_str()), 0);
  client_.files["/f"] = {"evil"};
  DownloadOutcome got = fetch("/f", 4);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_EQ(readFile(out_ / "f"), "evil");
  EXPECT_EQ(readFile(elsewhere / "victim"), "precious");
  struct stat info {};
  ASSERT_EQ(::lstat((out_ / "f.part").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// Something other than a file at NAME.part is passed by: a FIFO must not
// hold the run for ever, read or not, nor get the data, and nothing there
// is removed.
TEST_F(DownloadFileTest, PartThatIsNoFileIsPassedBy) {
  struct Case {
    const char* name;
    bool fifo;
    bool reader;
  };
  const Case cases[] = {
      {"fifo nobody reads", true, false},
      {"fifo with a reader", true, true},
      {"directory", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string part = out_ / "f.part";
    testing::writeFile(out_ / "f", "old");
    ASSERT_EQ(c.fifo ? ::mkfifo(part.c_str(), 0644) : ::mkdir(part.c_str(), 0755), 0);
    const int reader = c.reader ? ::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    client_.files["/f"] = {"fresh"};
    DownloadOutcome got = fetch("/f", 5);
    ASSERT_FALSE(got.Err) << got.Err->message();
    EXPECT_EQ(readFile(out_ / "f"), "fresh");
    EXPECT_FALSE(testing::exists(out_ / "f.part.1"));
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0);
      ::close(reader);
    }
    struct stat info {};
    ASSERT_EQ(::lstat(part.c_str(), &info), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(info.st_mode) : S_ISDIR(info.st_mode), true);
    ASSERT_EQ(c.fifo ? ::unlink(part.c_str()) : ::rmdir(part.c_str()), 0);
  }
}

// Foreign files at every name the temporary could take: the next free one
// that no listed name folds to, and none of them touched.
TEST_F(DownloadFileTest, TemporaryTakesTheNextNameNoneStandsAtNorIsListed) {
  for (const char* name : {"f.part", "f.part.1", "f.part.3"}) testing::writeFile(out_ / name, name);
  const std::vector<std::string> listed = {"f", "f.part.2"};  // caseFoldKeys, sorted
  TransferOptions options;
  options.ListedKeys = &listed;
  std::vector<std::string> seen;
  options.beforePartLock = [&] {
    for (const char* name : {"f.part.4", "f.part.5"}) {
      if (testing::exists(out_ / name)) seen.push_back(name);
    }
  };
  client_.files["/f"] = {"fresh"};
  DownloadOutcome got = fetch("/f", 5, options);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_EQ(seen, std::vector<std::string>{"f.part.4"});
  EXPECT_EQ(readFile(out_ / "f"), "fresh");
  for (const char* name : {"f.part", "f.part.1", "f.part.3"}) EXPECT_EQ(readFile(out_ / name), name);
  EXPECT_FALSE(testing::exists(out_ / "f.part.2"));
  EXPECT_FALSE(testing::exists(out_ / "f.part.4"));
}

// A leftover of ours at a name the server lists, with the listed size, is
// no copy: fetched again, and the leftover replaced.
TEST_F(DownloadFileTest, UnfinishedTemporaryIsNeverTakenForACopy) {
  testing::writeFile(out_ / "v.part", "12345");
  if (!markAsOurs(out_ / "v.part")) GTEST_SKIP() << "the temporary folder's disk keeps no mark";
  client_.files["/v.part"] = {"abcde"};
  DownloadOutcome got = fetch("/v.part", 5);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_FALSE(got.Skipped);
  EXPECT_EQ(readFile(out_ / "v.part"), "abcde");
  char mark[8];
  EXPECT_LT(::getxattr((out_ / "v.part").c_str(), kPartMark, mark, sizeof mark), 0);
  EXPECT_TRUE(fetch("/v.part", 5).Skipped);
}

TEST_F(DownloadFileTest, OtherPartNameLeavesListedPartAlone) {
  testing::writeFile(out_ / "n.part", "mirrored part file");
  client_.files["/n"] = {"n"};
  TransferOptions options;
  options.PartName = "n.part.1";
  ASSERT_FALSE(fetch("/n", 1, options).Err);
  EXPECT_EQ(readFile(out_ / "n"), "n");
  EXPECT_EQ(readFile(out_ / "n.part"), "mirrored part file");
  EXPECT_FALSE(testing::exists(out_ / "n.part.1"));
}

TEST_F(DownloadFileTest, MoreBytesThanListedCountsRealBytes) {
  client_.files["/f"] = {std::string(50, 'x'), 10};
  DownloadOutcome got = fetch("/f", 20);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Bytes, 50u);
  EXPECT_EQ(readFile(out_ / "f").size(), 50u);
}

// The other writer is another transfer of the same path in progress, so it
// holds the very lock another run takes: a lock two runs could share would
// let the second in.
TEST_F(DownloadFileTest, PartLockedByAnotherWriterIsLeftToIt) {
  testing::writeFile(out_ / "f", "old");
  FakeClient second;
  second.files["/f"] = {"mine!"};
  std::optional<DownloadOutcome> meanwhile;
  testing::FakeFile theirs{"theirs, whole", 4};
  theirs.onRead = [&](std::size_t index) {
    if (index != 1) return;
    EXPECT_EQ(readFile(out_ / "f.part"), "thei");
    meanwhile = downloadFile(stop_.get_token(), second, "/f", out_.path(), 5, 0, 5, nullptr);
  };
  client_.files["/f"] = theirs;
  DownloadOutcome got = fetch("/f", 13);
  ASSERT_FALSE(got.Err) << got.Err->message();
  ASSERT_TRUE(meanwhile);
  ASSERT_TRUE(meanwhile->Err);
  EXPECT_EQ(meanwhile->Err->message(),
            "create local file: \"" + (out_ / "f.part") + "\" is being written by another run");
  EXPECT_TRUE(second.lastStreamClosed);
  EXPECT_EQ(readFile(out_ / "f"), "theirs, whole");
  EXPECT_FALSE(testing::exists(out_ / "f.part"));
}

// The lock is taken on a file still at NAME.part. Between open and lock,
// the file opened may be renamed into place by its writer, who finished, or
// be replaced by another run that got to it first; a new NAME.part stands
// there then, written by another run. The copy in place must stay theirs.
TEST_F(DownloadFileTest, PartIsLockedOnlyWhereItStillStands) {
  const std::string part = out_ / "f.part";
  int held = -1;
  // Another run's new NAME.part, locked as a run locks it.
  const auto theirNewPart = [&](const std::string& content) {
    testing::writeFile(part, content);
    held = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  };
  struct Case {
    const char* name;
    const char* leftover;  // at NAME.part before the transfer, or null
    std::function<void()> atSeam;
    const char* wantTarget;
  };
  const Case cases[] = {
      {"renamed into place by its writer", "their first file",
       [&] {
         ASSERT_EQ(::rename(part.c_str(), (out_ / "f").c_str()), 0);
         theirNewPart("their second file");
       },
       "their first file"},
      {"replaced by another run", nullptr,
       [&] {
         const int first = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(first, 0);
         ASSERT_EQ(::flock(first, LOCK_EX | LOCK_NB), 0);
         ASSERT_EQ(::unlink(part.c_str()), 0);
         theirNewPart("their second file");
         ::close(first);
       },
       "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(out_ / "f", "old");
    if (c.leftover != nullptr) testing::writeFile(part, c.leftover);
    int seams = 0;
    TransferOptions options;
    options.beforePartLock = [&] {
      if (seams++ == 0) c.atSeam();
    };
    client_.files["/f"] = {"mine!"};
    DownloadOutcome got = fetch("/f", 5, options);
    if (held >= 0) ::close(held);
    held = -1;
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->message(),
              "create local file: \"" + part + "\" is being written by another run");
    EXPECT_EQ(readFile(out_ / "f"), c.wantTarget);
    EXPECT_EQ(readFile(part), "their second file");
    ASSERT_EQ(::unlink(part.c_str()), 0);
  }
}

// Another run may lock the NAME.part this one has just made, to see whether
// it is a marked leftover, and leave it when it finds no mark yet. The file
// is this run's own: made again, neither failed over nor left behind as
// nobody's (without a mark no later run would ever remove it).
TEST_F(DownloadFileTest, OwnNewTemporaryLookedAtByAnotherRunIsMadeAgain) {
  const std::string part = out_ / "f.part";
  int looker = -1;
  int seams = 0;
  TransferOptions options;
  options.beforePartLock = [&] {
    if (seams++ != 0) return;
    looker = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(looker, 0);
    ASSERT_EQ(::flock(looker, LOCK_EX | LOCK_NB), 0);
  };
  client_.files["/f"] = {"mine!"};
  DownloadOutcome got = fetch("/f", 5, options);
  if (looker >= 0) ::close(looker);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_EQ(readFile(out_ / "f"), "mine!");
  EXPECT_FALSE(testing::exists(part));
  EXPECT_EQ(seams, 2);
}

// The rename that replaces a copy comes after the new data is on disk and is
// itself made durable; a new file pays neither flush.
TEST_F(DownloadFileTest, ReplacingRenameIsFlushedOnBothSides) {
  std::vector<std::string> calls;
  TransferOptions options;
  options.syncData = [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    calls.push_back("data " + std::to_string(info.st_size) + " target=" + readFile(out_ / "f") +
                    " part=" + readFile(out_ / "f.part"));
    return 0;
  };
  options.syncFolder = [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    calls.push_back(std::string("folder ") + (S_ISDIR(info.st_mode) ? "dir" : "?") +
                    " target=" + readFile(out_ / "f") +
                    (testing::exists(out_ / "f.part") ? " part left" : ""));
    return 0;
  };
  client_.files["/f"] = {"fresh"};
  ASSERT_FALSE(fetch("/f", 5, options).Err);
  EXPECT_TRUE(calls.empty()) << calls.front();

  client_.files["/f"] = {"newer!"};
  ASSERT_FALSE(fetch("/f", 6, options).Err);
  EXPECT_EQ(calls, (std::vector<std::string>{"data 6 target=fresh part=newer!",
                                             "folder dir target=newer!"}));

  // A flush that fails keeps the old copy.
  calls.clear();
  options.syncData = [](int) {
    errno = EIO;
    return -1;
  };
  client_.files["/f"] = {"newest!"};
  DownloadOutcome got = fetch("/f", 7, options);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message().rfind("flush local file: ", 0), 0u) << got.Err->message();
  EXPECT_EQ(readFile(out_ / "f"), "newer!");
  EXPECT_FALSE(testing::exists(out_ / "f.part"));
  EXPECT_TRUE(calls.empty());
}

// Through the pass's FolderFlushes, a folder is flushed once when the pass
// goes on to another folder (or ends), not after each file.
TEST_F(DownloadFileTest, FolderFlushWaitsForTheNextFolder) {
  std::vector<std::string> flushed;
  FolderFlushes flushes([&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    flushed.push_back(std::to_string(info.st_ino));
    return 0;
  });
  const auto inode = [](const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(info.st_ino);
  };
  TransferOptions options;
  options.folderFlushes = &flushes;
  ASSERT_EQ(::mkdir((out_ / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out_ / "b").c_str(), 0755), 0);
  for (const char* path : {"a/1", "a/2", "b/1"}) testing::writeFile(out_ / path, "old");
  for (const char* path : {"/a/1", "/a/2", "/b/1"}) client_.files[path] = {"new!"};
  ASSERT_FALSE(fetch("/a/1", 4, options).Err);
  ASSERT_FALSE(fetch("/a/2", 4, options).Err);
  EXPECT_TRUE(flushed.empty());
  ASSERT_FALSE(fetch("/b/1", 4, options).Err);
  EXPECT_EQ(flushed, std::vector<std::string>{inode(out_ / "a")});
  flushes.flush();
  EXPECT_EQ(flushed, (std::vector<std::string>{inode(out_ / "a"), inode(out_ / "b")}));
  flushes.flush();
  EXPECT_EQ(flushed.size(), 2u);
}

// Two names that lead to one file (a hard link stands in for a disk that
// ignores case): the first is mirrored, the second fails without a transfer
// and is never skipped against the first one's copy.
TEST_F(DownloadFileTest, TwoNamesOfOneLocalFileFailTheLaterOne) {
  testing::writeFile(out_ / "A.gcode", "12345");
  ASSERT_EQ(::link((out_ / "A.gcode").c_str(), (out_ / "a.gcode").c_str()), 0);
  TransferOptions first;
  first.FoldCheck = true;
  client_.files["/A.gcode"] = {"ABCDE"};
  DownloadOutcome got = fetch("/A.gcode", 5, first);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_TRUE(got.Skipped);

  TransferOptions later;
  later.FoldCheck = true;
  later.FoldedBefore = {"A.gcode"};
  ASSERT_EQ(::unlink((out_ / "a.gcode").c_str()), 0);
  ASSERT_EQ(::link((out_ / "A.gcode").c_str(), (out_ / "a.gcode").c_str()), 0);
  client_.files["/a.gcode"] = {"abcde"};
  got = fetch("/a.gcode", 5, later);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message(),
            "same local file as \"/A.gcode\": the output folder's disk ignores letter case");
  EXPECT_EQ(client_.retrCount(), 0);

  // Two separate files on a disk that keeps case apart are mirrored as usual.
  ASSERT_EQ(::unlink((out_ / "a.gcode").c_str()), 0);
  testing::writeFile(out_ / "a.gcode", "abcde");
  got = fetch("/a.gcode", 5, later);
  ASSERT_FALSE(got.Err) << got.Err->message();
  EXPECT_TRUE(got.Skipped);
}

TEST_F(DownloadFileTest, CancellationMidTransferRemovesPart) {
  testing::writeFile(out_ / "f", "old");
  testing::FakeFile remote{std::string(100, 'x'), 10};
  remote.onRead = [this](std::size_t index) {
    if (index == 2) stop_.request_stop();
  };
  client_.files["/f"] = remote;
  DownloadOutcome got = fetch("/f", 100);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message(), "write local file: context canceled");
  EXPECT_TRUE(base::isCancelled(*got.Err));
  EXPECT_EQ(readFile(out_ / "f"), "old");
  EXPECT_FALSE(testing::exists(out_ / "f.part"));
  EXPECT_TRUE(client_.lastStreamClosed);
}

TEST_F(DownloadFileTest, ProgressIsPacedOnTheInjectedClock) {
  // 100 chunks of 10 bytes, 30 ms apart: the first chunk, then at most one
  // per 100 ms, then the chunk that completes the listed size.
  client_.files["/f"] = {std::string(1000, 'x'), 10};
  TransferOptions options;
  options.clock = SteppingClock{std::chrono::milliseconds(30)};
  ASSERT_FALSE(fetch("/f", 1000, options).Err);
  const std::vector<Event> sent = progress();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().CurrentBytes, 10u);
  EXPECT_EQ(sent.back().CurrentBytes, 1000u);
  EXPECT_EQ(sent.back().CurrentTotal, 1000u);
  EXPECT_EQ(sent.back().DoneBytes, kDoneBefore + 1000);
  EXPECT_EQ(sent.back().TotalBytes, kTotalBytes);
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(sent[i].Time.since(sent[i - 1].Time), kProgressInterval);
    EXPECT_EQ(sent[i].DoneBytes, kDoneBefore + sent[i].CurrentBytes);
  }
  // 100 readings 30 ms apart span ~2.97 s: 1 + 29 paced + the exact end.
  EXPECT_LE(sent.size(), 31u);
}

TEST_F(DownloadFileTest, OverlongTransferForcesNoEndEvent) {
  client_.files["/f"] = {std::string(50, 'x'), 10};
  TransferOptions options;
  options.clock = SteppingClock{std::chrono::milliseconds(1)};
  ASSERT_FALSE(fetch("/f", 20, options).Err);
  const std::vector<Event> sent = progress();
  ASSERT_EQ(sent.size(), 2u);  // the first chunk and the one that reached 20 exactly
  EXPECT_EQ(sent[0].CurrentBytes, 10u);
  EXPECT_EQ(sent[1].CurrentBytes, 20u);
}

}  // namespace
}  // namespace nozzlefetch::downloader
