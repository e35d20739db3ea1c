/*
 * Feeds raw server bytes to ReplyReader in various splits and checks the replies or the error that
 * come out, then tests the helpers that work on finished replies. Those turn a reply into an error
 * message, extract the address or port for a data connection, and list the server's features.
 * Malformed passive-mode texts must give an empty result, while malformed replies must give an
 * error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/errors.h"
#include "ftp/reply_internal.h"

namespace nozzlefetch::ftp {
namespace {

struct Fed {
  std::vector<Reply> replies;
  // Stays empty unless the reader failed; replies read before the failure are kept.
  std::string error;
};

// Feeds the chunks one after the other and collects every reply.
Fed feedAll(const std::vector<std::string>& chunks, std::size_t max_bytes = kMaxReplyBytes) {
  ReplyReader reader(max_bytes);
  Fed out;
  for (const std::string& chunk : chunks) {
    reader.feed(chunk);
    // One chunk can complete several replies, so the reader is drained before the next feed. A
    // result without a value means that more bytes are needed.
    while (true) {
      auto next = reader.next();
      if (!next.ok()) {
        out.error = next.error().message();
        return out;
      }
      if (!next->has_value()) break;
      out.replies.push_back(std::move(**next));
    }
  }
  return out;
}

// A multi-line reply ends only at a line that starts with its own code and a blank. Inner lines
// keep their text whole, while the opening and closing lines lose the code, hence "Welcome" and
// "done" around an untouched "230-still going".
TEST(ReplyReader, ReadsCompleteRepliesFromAnySplit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<int> codes;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"single line", {"220 ready\r\n"}, {220}, {"ready"}},
      {"bare LF", {"200 ok\n"}, {200}, {"ok"}},
      {"code alone", {"226\r\n"}, {226}, {""}},
      {"split inside the code", {"22", "0 hel", "lo\r", "\n"}, {220}, {"hello"}},
      {"two replies in one read", {"150 go\r\n226 done\r\n"}, {150, 226}, {"go", "done"}},
      {"multi-line",
       {"211-Features:\r\n MLST type*;size*;\r\n PRET\r\n211 End\r\n"},
       {211},
       {"Features:\n MLST type*;size*;\n PRET\nEnd"}},
      {"inner lines that only look like the end",
       {"230-Welcome\r\n 230 not the end (indented)\r\n230-still going\r\n200 other code\r\n",
        "230x glued\r\n230 done\r\n"},
       {230},
       {"Welcome\n 230 not the end (indented)\n230-still going\n200 other code\n230x glued\ndone"}},
      {"multi-line split at every byte",
       {"2", "1", "1", "-", "a", "\r", "\n", "2", "1", "1", " ", "b", "\r", "\n"},
       {211},
       {"a\nb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feedAll(c.chunks);
    ASSERT_EQ(fed.error, "");
    ASSERT_EQ(fed.replies.size(), c.codes.size());
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      EXPECT_EQ(fed.replies[i].code, c.codes[i]);
      EXPECT_EQ(fed.replies[i].text(), c.texts[i]);
    }
  }
}

// An unfinished reply is neither an error nor lost: the lines already fed are joined with the
// later ones.
TEST(ReplyReader, IncompleteReplyWaitsForMore) {
  ReplyReader reader;
  reader.feed("211-Features:\r\n PRET\r\n");
  auto next = reader.next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  reader.feed("211 End\r\n");
  next = reader.next();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->lines.size(), 3u);
}

// The code must be exactly three digits and in range, so 099 and 2200 are both refused.
TEST(ReplyReader, RefusesMalformedAndOversizedReplies) {
  EXPECT_NE(feedAll({"hello\r\n"}).error, "");
  EXPECT_NE(feedAll({"22 short\r\n"}).error, "");
  EXPECT_NE(feedAll({"099 too small\r\n"}).error, "");
  EXPECT_NE(feedAll({"2200 glued\r\n"}).error, "");
  // A multi-line reply that never ends, and a line without an end.
  EXPECT_EQ(feedAll({"211-start\r\n", std::string(2000, 'x') + "\r\n"}, 1024).error,
            "server reply too long");
  // No line end ever arrives here, so the limit has to cover buffered bytes and not just finished
  // lines.
  EXPECT_EQ(feedAll({std::string(2000, '2')}, 1024).error, "server reply too long");
}

// Control bytes are written as \x escapes, including the line feed between lines, so a message
// stays on one line and cannot drive a terminal.
TEST(ReplyError, ShowsCodeAndVisibleCappedText) {
  Reply reply{550, {"No such file \x1b[31mred\x1b[0m"}};
  base::Error error = replyError(reply);
  EXPECT_EQ(error.message(), "550 No such file \\x1b[31mred\\x1b[0m");
  // The code must still be found after the error is wrapped with context.
  EXPECT_EQ(replyCode(base::Error::wrap("retrieve remote file", error)), 550);

  Reply multi{530, {"first", "second"}};
  EXPECT_EQ(replyError(multi).message(), "530 first\\x0asecond");

  Reply huge{500, {std::string(5000, 'a')}};
  const std::string message = replyError(huge).message();
  EXPECT_LT(message.size(), 600u);
  EXPECT_EQ(message.substr(message.size() - 3), "...");
}

// The delimiter may be another character, such as "!", but three must stand together before the
// port and one after it. Ports run from 1 to 65535, and a parenthesis that does not fit, like
// "(x)", does not end the search.
TEST(ParseEpsv, FindsThePort) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"Entering Extended Passive Mode (|||6446|)", 6446},
      {"Entering Extended Passive Mode (!!!1!)", 1},
      {"(|||65535|)", 65535},
      {"ok (|||65536|)", std::nullopt},
      {"ok (|||0|)", std::nullopt},
      {"ok (|||123456|)", std::nullopt},
      {"ok (||1|2|)", std::nullopt},
      {"ok (|||12)", std::nullopt},
      {"ok (|||12|", std::nullopt},
      {"no parenthesis |||12|", std::nullopt},
      {"(", std::nullopt},
      {"junk (x) then (|||21|)", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseEpsv(c.text), c.port);
  }
}

// The last two numbers are the high and low byte of the port: 19,137 gives 19 * 256 + 137 = 5001.
TEST(ParsePasv, FindsHostAndPort) {
  auto address = parsePasv("Entering Passive Mode (192,168,1,5,19,137).");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->host[0], 192);
  EXPECT_EQ(address->host[3], 5);
  EXPECT_EQ(address->port, 19 * 256 + 137);
  // Without parentheses, as some servers send it.
  address = parsePasv("Entering Passive Mode 10,0,0,1,4,1");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->port, 1025);
  // These have five numbers, a value above 255, port 0, an oversized last number, or no numbers at
  // all.
  for (const char* bad : {"Entering Passive Mode (1,2,3,4,5)", "(256,1,1,1,1,1)", "(1,2,3,4,0,0)",
                          "(1,2,3,4,5,1000)", "nothing here", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePasv(bad).has_value());
  }
}

// The first and last lines are framing and give no feature. Each name ends at the first blank
// after it, so "  REST STREAM" yields "REST", and a one-line reply yields an empty list.
TEST(ParseFeatures, NamesUpperCasedWithoutParameters) {
  Reply reply{211, {"Features:", " MLST type*;size*;", " pret", " UTF8", "  REST STREAM", "End"}};
  EXPECT_EQ(parseFeatures(reply), (std::vector<std::string>{"MLST", "PRET", "UTF8", "REST"}));
  EXPECT_TRUE(parseFeatures(Reply{211, {"no features"}}).empty());
}

}  // namespace
}  // namespace nozzlefetch::ftp
