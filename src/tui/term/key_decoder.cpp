/*
 * Turns the raw bytes of terminal input into key names such as "ctrl+a" or "pgup". feed appends to
 * the held bytes and decodes them from the front, one Step at a time; a sequence cut off at the
 * end stays held until later bytes complete it. flush stops waiting: it names a held escape where
 * it can and discards the rest. Between the paste markers decoding goes on, but no key is emitted.
 */
#include "tui/term/key_decoder.h"

#include <array>
#include <cstddef>
#include <optional>

namespace nozzlefetch::tui::term {
namespace {

constexpr char kEsc = '\x1b';
// A CSI longer than this is not a key; it is dropped unread.
constexpr std::size_t kMaxSequence = 32;

// One step of decoding: `length` bytes used, `key` empty when they were
// dropped or changed the paste state. nullopt: more bytes are needed.
struct Step {
  std::size_t length = 0;
  std::string key;
  int paste = 0;  // +1 paste starts, -1 paste ends
};

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

std::string controlName(unsigned char b) {
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    // Reached for 0x01 to 0x1a, since callers pass only bytes below 0x20 or 0x7f: 0x01 gives
    // "ctrl+a", 0x1a gives "ctrl+z".
    default: return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// "ctrl+", "alt+", "shift+" from an xterm modifier parameter (1 + bits).
std::string modifierPrefix(int parameter) {
  if (parameter <= 1) return {};
  // A parameter of 6 leaves bits 5 (4 + 1), giving "ctrl+shift+".
  const int bits = parameter - 1;
  std::string prefix;
  if (bits & 4) prefix += "ctrl+";
  if (bits & 2) prefix += "alt+";
  if (bits & 1) prefix += "shift+";
  return prefix;
}

std::optional<std::string> tildeKey(int number) {
  switch (number) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    // The numbering skips 16 and 22, so the offset grows after each gap: 15 is f5, 17 is f6, 21 is
    // f10, 23 is f11.
    case 11: case 12: case 13: case 14: case 15: return "f" + std::to_string(number - 10);
    case 17: case 18: case 19: case 20: case 21: return "f" + std::to_string(number - 11);
    case 23: case 24: return "f" + std::to_string(number - 12);
    default: return std::nullopt;
  }
}

std::optional<std::string> letterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

// Up to two numeric parameters "n;m"; nullopt for anything else.
std::optional<std::array<int, 2>> numbers(std::string_view params) {
  // A parameter left out counts as 1, which as a modifier means none: ";5" gives {1, 5}, so with
  // the final 'A' it is "ctrl+up".
  std::array<int, 2> values = {1, 1};
  std::size_t index = 0;
  bool any = false;
  int value = 0;
  for (const char c : params) {
    if (c == ';') {
      if (index == 1) return std::nullopt;
      values[index++] = any ? value : 1;
      value = 0;
      any = false;
    } else if (c >= '0' && c <= '9') {
      // Checked before the next digit is added, so the value stays at or below 99999 and cannot
      // overflow an int.
      if (value > 9999) return std::nullopt;
      value = value * 10 + (c - '0');
      any = true;
    } else {
      return std::nullopt;
    }
  }
  values[index] = any ? value : 1;
  return values;
}

// The key of a complete CSI; empty to drop it.
Step csiKey(std::string_view params, std::string_view intermediates, char final,
            std::size_t length) {
  Step step{length, {}, 0};
  if (!intermediates.empty()) return step;
  const std::optional<std::array<int, 2>> values = numbers(params);
  if (!values) return step;  // private (mouse, reports) or malformed
  const int first = (*values)[0];
  const std::string prefix = modifierPrefix((*values)[1]);
  if (final == '~') {
    // Bracketed paste: 200 opens the pasted text and 201 closes it. The step carries no key, only
    // the change of state.
    if (first == 200 || first == 201) {
      step.paste = first == 200 ? 1 : -1;
      return step;
    }
    if (std::optional<std::string> key = tildeKey(first)) step.key = prefix + *key;
    return step;
  }
  if (final == 'Z') {
    step.key = "shift+tab";
    return step;
  }
  if (std::optional<std::string> key = letterKey(final)) step.key = prefix + *key;
  return step;
}

std::optional<Step> decodeCsi(std::string_view s) {
  // Starts past ESC and '['. For ESC [ 1 ; 5 A the parameters are "1;5", there are no
  // intermediates, the final byte is 'A' and the length is 6.
  std::size_t i = 2;
  while (i < s.size() && byteAt(s, i) >= 0x30 && byteAt(s, i) <= 0x3f) ++i;
  const std::size_t paramsEnd = i;
  while (i < s.size() && byteAt(s, i) >= 0x20 && byteAt(s, i) <= 0x2f) ++i;
  if (i >= s.size()) {
    // Without this limit a CSI that never ends would stay held and grow with each feed.
    if (i > kMaxSequence) return Step{i, {}, 0};
    return std::nullopt;
  }
  const unsigned char final = byteAt(s, i);
  // A byte that cannot be part of a CSI ends it unread: drop what came before.
  if (final < 0x40 || final > 0x7e) return Step{i, {}, 0};
  return csiKey(s.substr(2, paramsEnd - 2), s.substr(paramsEnd, i - paramsEnd),
                static_cast<char>(final), i + 1);
}

std::optional<Step> decodeEscape(std::string_view s) {
  // A lone ESC may be the key itself or the start of a sequence; only more bytes or a flush can
  // tell.
  if (s.size() < 2) return std::nullopt;
  const unsigned char next = byteAt(s, 1);
  if (next == '[') return decodeCsi(s);
  if (next == 'O') {
    if (s.size() < 3) return std::nullopt;
    const char final = s[2];
    if (final == 'M') return Step{3, "enter", 0};
    std::optional<std::string> key = letterKey(final);
    // An unknown letter still uses up all three bytes, so its tail is not read as typed text.
    return Step{3, key.value_or(""), 0};
  }
  // Only the ESC is used, and the next byte is decoded on its own: ESC ESC [ A gives "esc", then
  // "up".
  if (next == kEsc || next >= 0x80) return Step{1, "esc", 0};
  if (next < 0x20 || next == 0x7f) return Step{2, "alt+" + controlName(next), 0};
  return Step{2, std::string("alt+") + static_cast<char>(next), 0};
}

// Bytes of a UTF-8 character from its lead; 0 for a byte that cannot lead.
std::size_t utf8Length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The allowed range of the second byte (no overlongs, surrogates or > U+10FFFF).
bool validSecond(unsigned char lead, unsigned char b) {
  if (lead == 0xe0) return b >= 0xa0 && b <= 0xbf;
  if (lead == 0xed) return b >= 0x80 && b <= 0x9f;
  if (lead == 0xf0) return b >= 0x90 && b <= 0xbf;
  if (lead == 0xf4) return b >= 0x80 && b <= 0x8f;
  return b >= 0x80 && b <= 0xbf;
}

std::optional<Step> decodeUtf8(std::string_view s) {
  const unsigned char lead = byteAt(s, 0);
  const std::size_t length = utf8Length(lead);
  if (length == 0) return Step{1, {}, 0};
  for (std::size_t i = 1; i < length; ++i) {
    // The bytes already present are checked before more are awaited, so a broken character is
    // dropped at once.
    if (i >= s.size()) return std::nullopt;
    const unsigned char b = byteAt(s, i);
    const bool ok = i == 1 ? validSecond(lead, b) : (b >= 0x80 && b <= 0xbf);
    if (!ok) return Step{i, {}, 0};  // drop the broken start, decode `b` anew
  }
  return Step{length, std::string(s.substr(0, length)), 0};
}

std::optional<Step> decodeOne(std::string_view s) {
  const unsigned char b = byteAt(s, 0);
  if (b == 0x1b) return decodeEscape(s);
  if (b < 0x20 || b == 0x7f) return Step{1, controlName(b), 0};
  if (b < 0x80) return Step{1, std::string(1, static_cast<char>(b)), 0};
  return decodeUtf8(s);
}

}  // namespace

void KeyDecoder::emit(std::vector<std::string>& keys, std::string key) const {
  // Keeps pasted text from acting as key presses.
  if (!pasting_ && !key.empty()) keys.push_back(std::move(key));
}

std::vector<std::string> KeyDecoder::feed(std::string_view bytes) {
  held_.append(bytes);
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at < held_.size()) {
    // Each step uses at least one byte, so the loop always moves forward or stops to wait.
    std::optional<Step> step = decodeOne(std::string_view(held_).substr(at));
    if (!step) break;
    if (step->paste != 0) pasting_ = step->paste > 0;
    emit(keys, std::move(step->key));
    at += step->length;
  }
  held_.erase(0, at);
  return keys;
}

std::vector<std::string> KeyDecoder::flush() {
  std::vector<std::string> keys;
  if (held_.size() == 1 && held_[0] == kEsc) {
    emit(keys, "esc");
  } else if (held_.size() == 2 && held_[0] == kEsc) {
    // Only ESC [ and ESC O can be held at this length, as feed decodes every other pair; they
    // become "alt+[" and "alt+O".
    emit(keys, std::string("alt+") + held_[1]);
  }
  // Longer unfinished sequences and partial UTF-8 characters are dropped without a key. The paste
  // state is left as it was.
  held_.clear();
  return keys;
}

}  // namespace nozzlefetch::tui::term
