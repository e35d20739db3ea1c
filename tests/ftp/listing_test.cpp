/*
 * Runs tables of directory listing lines through the MLSD and LIST line parsers, then whole
 * listings through parseListing. A line has three possible outcomes: an entry, nothing for objects
 * or summary lines that are skipped on purpose, or an Unreadable entry whose name is the entire
 * line. The tables pin down where a name starts, since leading and trailing blanks can belong to
 * it. They share one checker that compares name, kind and size; the unique fact has its own test.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ftp/listing_internal.h"

namespace nozzlefetch::ftp {
namespace {

// One table row: the name labels failures, the line is the parser's input, and want is the
// expected result.
struct Case {
  const char* name;
  const char* line;
  // Empty means the line is dropped without a report, which differs from an Unreadable entry.
  std::optional<Entry> want;
};

// The last member stays empty because expectCases does not compare Unique.
Entry entry(const char* name, EntryKind kind, uint64_t size) { return Entry{name, kind, size, {}}; }
// A line that cannot be read comes back whole, to be reported.
Entry unreadable(const char* line) { return entry(line, EntryKind::Unreadable, 0); }

// Works for either parser, as both share this signature. The range is passed as two pointers so
// that each test can keep a plain array of its own length.
void expectCases(const Case* begin, const Case* end, std::optional<Entry> (*parse)(std::string_view)) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    const std::optional<Entry> got = parse(c->line);
    // Both sides must agree on having a value before either is dereferenced below. A mismatch
    // leaves this helper, so the remaining rows of that table do not run.
    ASSERT_EQ(got.has_value(), c->want.has_value()) << c->line;
    if (!got) continue;
    EXPECT_EQ(got->Name, c->want->Name);
    // Comparing the text forms makes a failure print words such as "file" and "link" instead of a
    // raw enum value.
    EXPECT_EQ(kindName(got->Kind), kindName(c->want->Kind));
    EXPECT_EQ(got->Size, c->want->Size);
  }
}

TEST(KindName, TextForms) {
  EXPECT_EQ(kindName(EntryKind::File), "file");
  EXPECT_EQ(kindName(EntryKind::Folder), "folder");
  EXPECT_EQ(kindName(EntryKind::Link), "link");
  EXPECT_EQ(kindName(EntryKind::Unreadable), "unreadable");
}

// The first blank ends the facts and everything after it is the name, so "size=1;  two" gives "
// two" with one blank kept. For cdir and pdir the sent name is replaced by "." and "..", as
// servers may send a full path there. A missing name outranks the type: a fifo with a name is
// dropped, but without one it is unreadable.
TEST(ParseMlsdLine, FactsAndNames) {
  // The two size rows sit on either side of the 64-bit limit: 18446744073709551615 is accepted,
  // and one more makes the whole line unreadable instead of wrapping to 0.
  const Case cases[] = {
      {"file", "type=file;size=1234;modify=20240101120000; a.gcode",
       entry("a.gcode", EntryKind::File, 1234)},
      {"dir", "type=dir;modify=20240101120000; cache", entry("cache", EntryKind::Folder, 0)},
      {"cdir and pdir", "type=cdir; .", entry(".", EntryKind::Folder, 0)},
      {"pdir", "type=pdir; ..", entry("..", EntryKind::Folder, 0)},
      {"cdir named by its full path", "type=cdir;modify=20240101000000; /cache/sub", entry(".", EntryKind::Folder, 0)},
      {"pdir named by its full path", "Type=PDir; /cache", entry("..", EntryKind::Folder, 0)},
      {"case-insensitive facts", "Type=FILE;Size=7; x", entry("x", EntryKind::File, 7)},
      {"unix symlink", "type=OS.unix=symlink;size=4; link", entry("link", EntryKind::Link, 4)},
      {"unix slink with target", "type=OS.unix=slink:/etc; l", entry("l", EntryKind::Link, 0)},
      {"name kept whole", "type=file;size=1;  two  spaces ;x=y ",
       entry(" two  spaces ;x=y ", EntryKind::File, 1)},
      {"name with semicolon and equals", "size=2;type=file; a=b;c", entry("a=b;c", EntryKind::File, 2)},
      {"huge size", "type=file;size=18446744073709551615; big",
       entry("big", EntryKind::File, UINT64_MAX)},
      {"size overflow", "type=file;size=18446744073709551616; big",
       unreadable("type=file;size=18446744073709551616; big")},
      {"bad size", "type=file;size=12a; x", unreadable("type=file;size=12a; x")},
      {"no type", "size=12; x", unreadable("size=12; x")},
      {"unknown type", "type=weird; x", unreadable("type=weird; x")},
      {"device", "type=OS.unix=chr-13/29; tty", std::nullopt},
      {"pipe", "type=OS.unix=fifo;size=0; p", std::nullopt},
      // A name that begins with a line feed splits the line after the facts.
      {"no name", "type=file;size=5;modify=20240101000000; ",
       unreadable("type=file;size=5;modify=20240101000000; ")},
      {"no name on a device", "type=OS.unix=fifo; ", unreadable("type=OS.unix=fifo; ")},
      {"no space", "type=file;size=1;name", unreadable("type=file;size=1;name")},
      {"fact without value", "type=file;bogus; x", unreadable("type=file;bogus; x")},
      {"rest of a split name", "name", unreadable("name")},
  };
  expectCases(std::begin(cases), std::end(cases), parseMlsdLine);
}

// The fact's name matches in any case, its value keeps its case, and a line without the fact
// leaves Unique empty.
TEST(ParseMlsdLine, UniqueFact) {
  EXPECT_EQ(parseMlsdLine("type=dir;UNIQUE=801U2a;modify=20240101000000; sub")->Unique, "801U2a");
  EXPECT_EQ(parseMlsdLine("type=cdir;unique=801U1; /")->Unique, "801U1");
  EXPECT_EQ(parseMlsdLine("type=dir; sub")->Unique, "");
}

// The columns before the date vary, so the size is the field just ahead of the date, and the name
// starts exactly one blank after the time or year. With "09:15   lead.txt" the first of three
// blanks is the separator and two stay in the name. For links, the name stops before " -> ".
TEST(ParseListLine, UnixForm) {
  // Two rows pull in opposite directions. An owner called Jan makes "Jan 12 4096" look like a
  // date, yet the later Feb 01 must be used, with size 4096. In "Jun 6 06:06 Jul 07 07:07 n" the
  // earlier date counts and the second one is part of the name.
  const Case cases[] = {
      {"file with time", "-rw-r--r--    1 1000     1000         4096 Jan 01 12:00 a.gcode",
       entry("a.gcode", EntryKind::File, 4096)},
      {"folder with year", "drwxr-xr-x    2 0        0               0 Dec 31  2023 cache",
       entry("cache", EntryKind::Folder, 0)},
      {"name with spaces", "-rw-r--r-- 1 u g 10 Feb  3 09:15 my  file .txt",
       entry("my  file .txt", EntryKind::File, 10)},
      {"link without target", "lrwxrwxrwx 1 u g 7 Mar 10 10:10 current -> a/b",
       entry("current", EntryKind::Link, 7)},
      {"no group column", "-rw-r--r-- 1 owner 55 Apr 4 2020 x", entry("x", EntryKind::File, 55)},
      {"owner that looks like a month", "-rw-r--r-- 1 Jan 12 4096 Feb 01 12:00 y",
       entry("y", EntryKind::File, 4096)},
      {"acl marker", "-rw-r--r--+ 1 u g 1 May 5 05:05 z", entry("z", EntryKind::File, 1)},
      {"leading blanks of a name", "-rw-r--r-- 1 u g 10 Feb  3 09:15   lead.txt",
       entry("  lead.txt", EntryKind::File, 10)},
      {"leading blank after a year", "drwxr-xr-x 2 0 0 0 Dec 31  2023  sp",
       entry(" sp", EntryKind::Folder, 0)},
      {"date text inside the name", "-rw-r--r-- 1 u g 3 Jun 6 06:06 Jul 07 07:07 n",
       entry("Jul 07 07:07 n", EntryKind::File, 3)},
      {"total", "total 12", std::nullopt},
      {"total with a unit", "total 12K", std::nullopt},
      {"character device", "crw-rw-rw- 1 0 0 1, 3 Jan 1 2020 null", std::nullopt},
      {"pipe", "prw-r--r-- 1 u g 0 Jan 1 2020 fifo", std::nullopt},
      {"socket", "srwxr-xr-x 1 u g 0 Jan 1 2020 sock", std::nullopt},
      {"no name", "-rw-r--r-- 1 u g 3 Jun 6 06:06", unreadable("-rw-r--r-- 1 u g 3 Jun 6 06:06")},
      // vsftpd, for a name that begins with a line feed.
      {"nothing after the blank before the name", "-rw-r--r--    1 0        0               5 Jan 01 00:00 ",
       unreadable("-rw-r--r--    1 0        0               5 Jan 01 00:00 ")},
      {"size of 2^64", "-rw-r--r-- 1 u g 18446744073709551616 Jun 6 06:06 x",
       unreadable("-rw-r--r-- 1 u g 18446744073709551616 Jun 6 06:06 x")},
      {"largest size", "-rw-r--r-- 1 u g 18446744073709551615 Jun 6 06:06 x",
       entry("x", EntryKind::File, UINT64_MAX)},
      {"link with no name", "lrwxrwxrwx 1 u g 7 Mar 10 10:10  -> a/b",
       unreadable("lrwxrwxrwx 1 u g 7 Mar 10 10:10  -> a/b")},
      {"bad month", "-rw-r--r-- 1 u g 3 Foo 6 06:06 x", unreadable("-rw-r--r-- 1 u g 3 Foo 6 06:06 x")},
      {"bad size", "-rw-r--r-- 1 u g 3k Jun 6 06:06 x", unreadable("-rw-r--r-- 1 u g 3k Jun 6 06:06 x")},
      {"garbage", "hello world", unreadable("hello world")},
      {"total without a number", "total", unreadable("total")},
  };
  expectCases(std::begin(cases), std::end(cases), parseListLine);
}

// The same parseListLine handles this form, so it has to tell the two layouts apart from the line
// itself.
TEST(ParseListLine, MsDosForm) {
  // In the fixed layout ten blanks follow <DIR> and further ones belong to the name: twelve blanks
  // before "two" give "  two", eleven with nothing after give " ", and exactly ten leave no name.
  // When <DIR> stands in another column that width means nothing, so all thirteen blanks before
  // "d" are dropped.
  const Case cases[] = {
      {"folder", "01-16-20  09:35AM       <DIR>          cache", entry("cache", EntryKind::Folder, 0)},
      {"file", "01-16-2020  09:35PM              1234 my file.txt",
       entry("my file.txt", EntryKind::File, 1234)},
      {"24 hour clock", "12-31-99  23:59                 5 x", entry("x", EntryKind::File, 5)},
      {"separate meridiem", "01-16-20  09:35 AM  <DIR>  d", entry("d", EntryKind::Folder, 0)},
      {"folder with leading blanks", "01-16-20  09:35AM       <DIR>            two",
       entry("  two", EntryKind::Folder, 0)},
      {"file with leading blanks", "01-16-2020  09:35PM                 1234   lead.txt",
       entry("  lead.txt", EntryKind::File, 1234)},
      {"folder with a blank name", "01-16-20  09:35AM       <DIR>           ",
       entry(" ", EntryKind::Folder, 0)},
      {"folder outside the fixed layout", "01-16-20  09:35AM  <DIR>             d",
       entry("d", EntryKind::Folder, 0)},
      {"no name", "01-16-20  09:35AM       <DIR>", unreadable("01-16-20  09:35AM       <DIR>")},
      {"no name after the gap", "01-16-20  09:35AM       <DIR>          ",
       unreadable("01-16-20  09:35AM       <DIR>          ")},
      {"bad size", "01-16-20  09:35AM  12x  x", unreadable("01-16-20  09:35AM  12x  x")},
  };
  expectCases(std::begin(cases), std::end(cases), parseListLine);
}

// Line ends may be CRLF or a bare LF, and the last line may have none.
TEST(ParseListing, KeepsUnreadableLinesAndHandlesLineEnds) {
  // Nine lines go in and four entries come out: the total, the empty line, the line of blanks, the
  // lone dot and the pipe leave nothing behind.
  const std::string list =
      "total 8\r\n"
      "-rw-r--r-- 1 u g 3 Jun 6 06:06 a\r\n"
      "something odd\r\n"
      "\r\n"
      "  \t\r\n"
      ".\r\n"
      "prw-r--r-- 1 u g 0 Jan 1 2020 fifo\r\n"
      "drwxr-xr-x 1 u g 0 Jun 6 06:06 b\n"
      "-rw-r--r-- 1 u g 4 Jun 6 06:06 c";
  // The flag selects the line format: false for LIST lines, true for MLSD lines.
  const auto entries = parseListing(list, false);
  // Stops the test here on a wrong count, since the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Name, "a");
  EXPECT_EQ(entries[1].Name, "something odd");
  EXPECT_EQ(entries[1].Kind, EntryKind::Unreadable);
  EXPECT_EQ(entries[2].Name, "b");
  EXPECT_EQ(entries[3].Name, "c");

  // A name that begins with a line feed: both halves are unreadable.
  const auto mlsd = parseListing("type=cdir; .\r\ntype=file;size=9; f\r\ntype=file;size=5; \nsplit\r\n", true);
  // The cdir line counts as an entry too, so "." comes first and the file "f" is at index 1.
  ASSERT_EQ(mlsd.size(), 4u);
  EXPECT_EQ(mlsd[1].Name, "f");
  EXPECT_EQ(mlsd[1].Size, 9u);
  EXPECT_EQ(mlsd[2].Kind, EntryKind::Unreadable);
  // The blank at the end is kept, because an unreadable line is reported exactly as received.
  EXPECT_EQ(mlsd[2].Name, "type=file;size=5; ");
  EXPECT_EQ(mlsd[3].Kind, EntryKind::Unreadable);
  EXPECT_EQ(mlsd[3].Name, "split");
}

}  // namespace
}  // namespace nozzlefetch::ftp
