#include "tui/draw/width.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>

namespace nozzlefetch::tui {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr utf8proc_int32_t kReplacement = 0xFFFD;
constexpr utf8proc_int32_t kVariationSelector16 = 0xFE0F;

// One piece of terminal text: an escape sequence (width 0, copied verbatim)
// or a grapheme cluster with its display width.
struct Token {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool escape = false;
  int width = 0;
};

unsigned char byteAt(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

// End of an escape string (OSC, DCS, SOS, PM, APC) starting its payload at
// `pos`: after ST (ESC \), or after BEL where `bellEnds`; unterminated strings
// run to the end of the text.
std::size_t stringEnd(std::string_view text, std::size_t pos, bool bellEnds) {
  for (; pos < text.size(); ++pos) {
    const unsigned char byte = byteAt(text, pos);
    if (bellEnds && byte == 0x07) return pos + 1;
    if (byte == kEsc && pos + 1 < text.size() && text[pos + 1] == '\\') return pos + 2;
  }
  return text.size();
}

// End of the escape sequence whose ESC is at `pos`.
std::size_t escapeEnd(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i >= text.size()) return i;
  switch (text[i]) {
    case '[': {
      // CSI: parameter and intermediate bytes, then one final byte.
      ++i;
      while (i < text.size() && byteAt(text, i) >= 0x20 && byteAt(text, i) <= 0x3F) ++i;
      if (i < text.size() && byteAt(text, i) >= 0x40 && byteAt(text, i) <= 0x7E) ++i;
      return i;
    }
    case ']':
      return stringEnd(text, i + 1, true);
    case 'P': case 'X': case '^': case '_':
      return stringEnd(text, i + 1, false);
    default: {
      while (i < text.size() && byteAt(text, i) >= 0x20 && byteAt(text, i) <= 0x2F) ++i;
      if (i < text.size() && byteAt(text, i) >= 0x30 && byteAt(text, i) <= 0x7E) ++i;
      return i;
    }
  }
}

// Decodes the code point at `pos`; an invalid byte counts as U+FFFD of length 1.
std::size_t decode(std::string_view text, std::size_t pos, utf8proc_int32_t& cp) {
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                       static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (length <= 0) {
    cp = kReplacement;
    return 1;
  }
  return static_cast<std::size_t>(length);
}

int boundClass(utf8proc_int32_t cp) { return utf8proc_get_property(cp)->boundclass; }

// The cluster starting with the non-ASCII or combined code point at `pos`.
Token scanCluster(std::string_view text, std::size_t pos) {
  utf8proc_int32_t first = 0;
  std::size_t end = pos + decode(text, pos, first);
  utf8proc_int32_t previous = first;
  utf8proc_int32_t state = 0;
  int regionalIndicators = boundClass(first) == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR ? 1 : 0;
  bool emojiPresentation = false;
  while (end < text.size() && byteAt(text, end) != kEsc) {
    utf8proc_int32_t cp = 0;
    const std::size_t length = decode(text, end, cp);
    if (utf8proc_grapheme_break_stateful(previous, cp, &state)) break;
    if (boundClass(cp) == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) ++regionalIndicators;
    if (cp == kVariationSelector16) emojiPresentation = true;
    previous = cp;
    end += length;
  }
  int width = std::max(utf8proc_charwidth(first), 0);
  if (regionalIndicators >= 2) {
    width = 2;  // a flag
  } else if (emojiPresentation && boundClass(first) == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) {
    width = 2;
  }
  return Token{pos, end, false, width};
}

// Splits text into escape sequences and grapheme clusters, in order.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool next(Token& token) {
    if (pos_ >= text_.size()) return false;
    const unsigned char byte = byteAt(text_, pos_);
    if (byte == kEsc) {
      token = Token{pos_, escapeEnd(text_, pos_), true, 0};
    } else if (byte < 0x80 && (pos_ + 1 == text_.size() || byteAt(text_, pos_ + 1) < 0x80)) {
      // ASCII followed by ASCII always ends a cluster (CR LF aside, both width 0).
      token = Token{pos_, pos_ + 1, false, byte >= 0x20 && byte < 0x7F ? 1 : 0};
    } else {
      token = scanCluster(text_, pos_);
    }
    pos_ = token.end;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int lineWidth(std::string_view line) {
  int width = 0;
  Scanner scanner(line);
  Token token;
  while (scanner.next(token)) width += token.width;
  return width;
}

}  // namespace

int displayWidth(std::string_view text) {
  int widest = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    const std::string_view line =
        text.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                             : newline - start);
    widest = std::max(widest, lineWidth(line));
    if (newline == std::string_view::npos) return widest;
    start = newline + 1;
  }
}

std::string cutToWidth(std::string_view text, int width, std::string_view marker) {
  std::string out;
  out.reserve(text.size() + marker.size());
  int used = 0;
  bool cut = false;
  Scanner scanner(text);
  Token token;
  while (scanner.next(token)) {
    const std::string_view piece = text.substr(token.begin, token.end - token.begin);
    if (token.escape) {
      out += piece;
    } else if (!cut && used + token.width <= width) {
      out += piece;
      used += token.width;
    } else if (!cut) {
      cut = true;
      out += marker;
    }
  }
  return out;
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace nozzlefetch::tui
