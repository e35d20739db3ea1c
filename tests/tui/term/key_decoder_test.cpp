/*
 * Checks which key names a KeyDecoder makes of terminal input bytes, however reads split them. A
 * table runs each case through feed() chunk by chunk, with flush() standing for the wait after an
 * unfinished sequence running out, and compares the joined keys. A second test follows one decoder
 * through holding a byte, completing it and having nothing left to flush.
 */
#include "tui/term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nozzlefetch::tui::term {
namespace {

using Keys = std::vector<std::string>;

struct DecodeCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after the other
  bool flushAtEnd;                  // the lone-ESC wait ran out afterwards
  Keys keys;
};

TEST(KeyDecoderTest, DecodesChunksToKeys) {
  // In the invalid UTF-8 case, ff never occurs in UTF-8, c0 af is an overlong form and ed a0 80 a
  // surrogate, so only a, z and y remain. Its literal is split after \xff because a hex escape
  // would take the following a as another digit. The string holding \x00 needs its explicit
  // length, or it would end at that byte.
  const std::vector<DecodeCase> cases = {
      {"printable ASCII is itself", {"qQ 1~"}, false, {"q", "Q", " ", "1", "~"}},
      {"enter, tab, backspace", {"\r\t\x7f"}, false, {"enter", "tab", "backspace"}},
      {"control letters", {"\x01\x03\x1a"}, false, {"ctrl+a", "ctrl+c", "ctrl+z"}},
      {"other controls", {std::string("\x00\x0a\x1c\x1f", 4)}, false,
       {"ctrl+@", "ctrl+j", "ctrl+\\", "ctrl+_"}},
      {"arrows from CSI", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, false, {"up", "down", "right", "left"}},
      {"arrows and keys from SS3", {"\x1bOA\x1bOH\x1bOF\x1bOP\x1bOM"}, false,
       {"up", "home", "end", "f1", "enter"}},
      {"editing keys", {"\x1b[2~\x1b[3~\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[H\x1b[F"}, false,
       {"insert", "delete", "home", "end", "pgup", "pgdown", "home", "end"}},
      {"function keys", {"\x1b[15~\x1b[24~"}, false, {"f5", "f12"}},
      {"modified keys", {"\x1b[1;5A\x1b[1;2D\x1b[3;3~\x1b[Z"}, false,
       {"ctrl+up", "shift+left", "alt+delete", "shift+tab"}},
      {"CSI split over chunks", {"\x1b", "[", "1;5", "C"}, false, {"ctrl+right"}},
      {"SS3 split over chunks", {"\x1bO", "B"}, false, {"down"}},
      {"lone ESC after the wait", {"\x1b"}, true, {"esc"}},
      {"ESC ESC: the first is Esc", {"\x1b\x1b"}, true, {"esc", "esc"}},
      {"Alt with a letter", {"\x1bq"}, false, {"alt+q"}},
      {"ESC [ alone after the wait", {"\x1b["}, true, {"alt+["}},
      {"unknown CSI is dropped", {"a\x1b[99~b\x1b[1;5Xc"}, false, {"a", "b", "c"}},
      {"private CSI (mouse, reports) dropped", {"\x1b[<0;3;4M\x1b[?1;2cq"}, false, {"q"}},
      {"CSI with intermediates dropped", {"\x1b[1 qx"}, false, {"x"}},
      {"CSI broken by a control byte", {"\x1b[1\x03"}, false, {"ctrl+c"}},
      {"unfinished CSI dropped at the wait", {"\x1b[12;"}, true, {}},
      {"overlong CSI dropped", {"\x1b[" + std::string(40, '1') + "Ax"}, false, {"x"}},
      {"UTF-8 whole", {"é界😀"}, false, {"é", "界", "😀"}},
      {"UTF-8 split", {"\xe7", "\x95", "\x8c", "\xf0\x9f", "\x98\x80"}, false, {"界", "😀"}},
      {"invalid UTF-8 dropped", {"\xff" "a\xc0\xafz\xed\xa0\x80y"}, false, {"a", "z", "y"}},
      {"broken UTF-8 keeps the next key", {"\xe7q"}, false, {"q"}},
      {"unfinished UTF-8 dropped at the wait", {"\xe7\x95"}, true, {}},
      {"bracketed paste ignored", {"\x1b[200~quit\x1b[A\r\x1b[201~x"}, false, {"x"}},
      {"paste split over chunks", {"\x1b[20", "0~q", "Q\x03\x1b[2", "01~", "Q"}, false, {"Q"}},
      {"lone ESC in a paste ignored", {"\x1b[200~\x1b"}, true, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, so held bytes or an open paste cannot leak into the next.
    KeyDecoder decoder;
    Keys keys;
    for (const std::string& chunk : c.chunks) {
      Keys got = decoder.feed(chunk);
      // Joining the keys checks their order but not which chunk produced them: ESC, [, 1;5 and C
      // must give one ctrl+right in total.
      keys.insert(keys.end(), got.begin(), got.end());
    }
    if (c.flushAtEnd) {
      // Something must still be held here, even where the flush then yields no key, as with the
      // unfinished CSI.
      EXPECT_TRUE(decoder.pending());
      Keys got = decoder.flush();
      keys.insert(keys.end(), got.begin(), got.end());
    }
    EXPECT_EQ(keys, c.keys);
    // Holds without a flush too: complete or dropped input leaves nothing waiting.
    EXPECT_FALSE(decoder.pending());
  }
}

TEST(KeyDecoderTest, HoldsOnlyWhatALaterByteMayComplete) {
  KeyDecoder decoder;
  // ESC alone may be the Esc key or the start of a sequence, so no key is reported yet.
  EXPECT_EQ(decoder.feed("\x1b"), Keys{});
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.feed("[A"), Keys{"up"});
  EXPECT_FALSE(decoder.pending());
  // The ESC was used up by the arrow key, so a late flush must not report esc as well.
  EXPECT_EQ(decoder.flush(), Keys{});
}

}  // namespace
}  // namespace nozzlefetch::tui::term
