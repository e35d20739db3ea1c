/*
 * Checks the helpers that turn names from the server into local paths, and those that look at or
 * create what stands there. Cleaning, joining and case folding work on strings alone and are
 * tested mostly with tables of inputs and wanted results. The size check and the directory
 * creation run on a real TempDir, since links, modes and error texts come from the system.
 */
#include "downloader/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"

namespace nozzlefetch::downloader {
namespace {

using testing::TempDir;

TEST(CleanSlashPath, Table) {
  struct Case {
    std::string in, want;
  };
  // A ".." cancels the segment before it. In "/a/../../b" the first one removes a and the second
  // finds only the root, where it is dropped, giving "/b". A relative path has no root to stop at,
  // so "a/../.." keeps the one left over and gives "..".
  const Case cases[] = {
      {"", "."},          {"/", "/"},          {"//x//", "/x"},   {"a/./b/", "a/b"},
      {"/a/../../b", "/b"}, {"a/../..", ".."},  {"/..", "/"},      {"a/b/../c", "a/c"},
      {"./", "."},        {"../a/..", ".."},   {"/a//b///c", "/a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanSlashPath(c.in), c.want);
  }
}

// A path result: the wanted path, or the wanted error text when `error` is set.
void expectPath(const base::Result<std::string>& got, const std::string& want,
                const std::string& error) {
  if (error.empty()) {
    // A failed ASSERT here returns from this helper only, so the caller's loop still goes on to
    // its remaining cases.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), error);
  }
}

TEST(CleanRemoteChild, Table) {
  struct Case {
    std::string parent, name, want, error;
  };
  // The parent is cleaned and rooted first, so "" acts as "/" and "a" as "/a". An empty name, a
  // leading slash or a backslash gives the first error, and a slash further in gives the second;
  // "/a/b" has both kinds of slash and gets the first.
  const Case cases[] = {
      {"/", "a", "/a", ""},
      {"/a/b", "c", "/a/b/c", ""},
      {"", "x", "/x", ""},
      {"a", "b", "/a/b", ""},
      {"//x//", "y", "/x/y", ""},
      {"/a", "..", "/", ""},  // the walk drops "." and ".." before asking
      {"/", "", "", "entry name must be a relative FTP path segment"},
      {"/", "/etc", "", "entry name must be a relative FTP path segment"},
      {"/", "a\\b", "", "entry name must be a relative FTP path segment"},
      {"/", "/a/b", "", "entry name must be a relative FTP path segment"},
      {"/", "a/b", "", "entry name must not contain path separators"},
      {"/", "../x", "", "entry name must not contain path separators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " | " + c.name);
    expectPath(cleanRemoteChild(c.parent, c.name), c.want, c.error);
  }
}

TEST(LocalPath, Table) {
  struct Case {
    std::string outDir, remote, want, error;
  };
  // The remote path is cleaned as a rooted one before it is joined, so ".." cannot climb above
  // outDir: "/../../etc/passwd" becomes "/etc/passwd" and lands in /data/out/etc/passwd. Error
  // texts show the path escaped, one backslash as two and a NUL as \x00. The NUL case passes its
  // length of 4, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"/data/out", "/", "/data/out", ""},
      {"/data/out", "", "/data/out", ""},
      {"/data/out", "/cache/model.gcode", "/data/out/cache/model.gcode", ""},
      {"/data/out", "/a/../../b", "/data/out/b", ""},
      {"/data/out", "x//y/", "/data/out/x/y", ""},
      {"/data/out", "/../../etc/passwd", "/data/out/etc/passwd", ""},
      {"/", "/a/b", "/a/b", ""},
      {"/data/out", "/a\\b", "", "unsafe remote path \"/a\\\\b\""},
      {"/data/out", "/d/..\\..\\x", "", "unsafe remote path \"/d/..\\\\..\\\\x\""},
      {"/data/out", std::string("/a\0b", 4), "", "unsafe remote path \"/a\\x00b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outDir + " | " + c.remote);
    expectPath(localPath(c.outDir, c.remote), c.want, c.error);
  }
}

TEST(SameSize, FollowsLinksAndRefusesDirectories) {
  TempDir dir;
  testing::writeFile(dir / "f", "abc");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  EXPECT_TRUE(sameSize(dir / "f", 3));
  EXPECT_FALSE(sameSize(dir / "f", 4));
  // A link's own size is the length of the path it holds, so a match on 3 shows that the target
  // was measured.
  EXPECT_TRUE(sameSize(dir / "l", 3));
  // Asked with size 0, so a failed lookup that left the size at zero cannot pass for a match.
  EXPECT_FALSE(sameSize(dir / "missing", 0));
  EXPECT_FALSE(sameSize(dir / "d", 0));
}

TEST(MakeDirectories, CreatesParentsAndRefusesFiles) {
  TempDir dir;
  ASSERT_TRUE(makeDirectories(dir / "a/b/c", 0755).ok());
  // The whole tree exists by now; making it again must succeed.
  ASSERT_TRUE(makeDirectories(dir / "a/b/c", 0755).ok());
  // Looks at a parent, not the last folder, so created parents must get the mode too. The umask is
  // taken off as mkdir does: 0755 stays 0755 under 022 but becomes 0700 under 077.
  EXPECT_EQ(testing::permissions(dir / "a/b"), 0755u & ~testing::currentUmask());
  testing::writeFile(dir / "file", "x");
  base::Status blocked = makeDirectories(dir / "file/sub", 0755);
  ASSERT_FALSE(blocked.ok());
  // The error names the component that blocked the way, not the full path asked for.
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir / "file") + ": Not a directory");
}

TEST(CaseFoldKey, NamesADiskThatIgnoresCaseTakesForOne) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Only the equality of two keys is checked here, not how a key looks. The composed ä is the
  // bytes c3 a4, the decomposed one an a followed by cc 88, so folding case alone would keep those
  // two names apart.
  const Case cases[] = {
      {"A.gcode", "a.gcode", true},
      {"Plate_1.GCODE", "plate_1.gcode", true},
      {"\xc3\x84rger.txt", "\xc3\xa4rger.txt", true},   // Ä / ä
      {"\xc3\xa4rger.txt", "a\xcc\x88rger.txt", true},  // composed / decomposed ä
      {"a.gcode", "b.gcode", false},
      {"a.gcode", "a.gcode ", false},
      {"\xff.bin", "\xff.bin", true},  // not UTF-8: only equal bytes
      {"\xff.bin", "\xfe.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(caseFoldKey(c.a) == caseFoldKey(c.b), c.same);
  }
}

// A name of ASCII bytes only takes a short way; it must fold exactly as the
// full Unicode folding does, which a non-ASCII letter in the name brings in.
TEST(CaseFoldKey, AsciiNamesFoldAsTheFullFoldingDoes) {
  const std::string accent = "\xc3\xa9";  // é folds to itself
  for (int byte = 0; byte < 0x80; ++byte) {
    SCOPED_TRACE(byte);
    const std::string name(1, static_cast<char>(byte));
    // The accent forces the full folding and is then cut off again: "A" plus é gives "aé", three
    // bytes, and dropping the last two leaves "a" to compare with the short way's key.
    const std::string full = caseFoldKey(name + accent);
    // Guards the subtraction below, which is unsigned and would wrap around on a shorter key.
    ASSERT_GE(full.size(), accent.size());
    EXPECT_EQ(caseFoldKey(name), full.substr(0, full.size() - accent.size()));
  }
  // The loop above only shows that both ways agree; this one checks the short way against plain
  // arithmetic, such as 'G' - 'A' + 'a' = 'g'.
  for (char upper = 'A'; upper <= 'Z'; ++upper) {
    SCOPED_TRACE(upper);
    EXPECT_EQ(caseFoldKey(std::string(1, upper) + ".gcode"),
              std::string(1, static_cast<char>(upper - 'A' + 'a')) + ".gcode");
  }
  // The neighbours of the letters stay themselves.
  for (const char* other : {"@", "[", "`", "{", "\\"}) {
    // A range one too wide would show here: adding 32 turns "@" (64) into "`" (96) and "[" (91)
    // into "{" (123).
    EXPECT_EQ(caseFoldKey(other), other);
  }
}

}  // namespace
}  // namespace nozzlefetch::downloader
