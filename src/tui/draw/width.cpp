#include "tui/draw/width.h"

#include <locale.h>
#include <utf8proc.h>
#include <wchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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
  if (byteAt(text, pos) < 0x80) {
    cp = byteAt(text, pos);
    return 1;
  }
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                       static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (length <= 0) {
    cp = kReplacement;
    return 1;
  }
  return static_cast<std::size_t>(length);
}

// Code points below this have their width in the table; above it lie only
// CJK ideographs, unassigned planes, tags and private use, where utf8proc
// and the C library agree.
constexpr utf8proc_int32_t kTableEnd = 0x20000;

// The larger of utf8proc's and the C library's width (in a UTF-8 locale) of
// every code point below kTableEnd, two bits each. Terminals follow one
// table or the other, and they disagree on some marks (U+0600, U+093F,
// U+1161): the larger never lets a row overflow. Built once, since asking
// the C library means switching this thread's locale.
class WidthTable {
 public:
  WidthTable() : packed_(kTableEnd / 4) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) utf8 = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    const locale_t previous = utf8 != locale_t{} ? uselocale(utf8) : locale_t{};
    for (utf8proc_int32_t cp = 0; cp < kTableEnd; ++cp) {
      int width = utf8proc_charwidth(cp);
      if (utf8 != locale_t{}) width = std::max(width, wcwidth(static_cast<wchar_t>(cp)));
      const auto bits = static_cast<unsigned>(std::clamp(width, 0, 2));
      packed_[static_cast<std::size_t>(cp) / 4] |= static_cast<std::uint8_t>(bits << (cp % 4 * 2));
    }
    if (utf8 != locale_t{}) {
      uselocale(previous);
      freelocale(utf8);
    }
  }

  int operator()(utf8proc_int32_t cp) const {
    if (cp < 0 || cp >= kTableEnd) return std::max(utf8proc_charwidth(cp), 0);
    return packed_[static_cast<std::size_t>(cp) / 4] >> (cp % 4 * 2) & 3;
  }

 private:
  std::vector<std::uint8_t> packed_;
};

int codePointWidth(utf8proc_int32_t cp) {
  static const WidthTable table;
  return table(cp);
}

bool isRegionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool isPictograph(utf8proc_int32_t cp) {
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

// Adds up the widths of consecutive code points: each its own width, except
// that a flag (a pair of regional indicators) and a pictograph followed by
// VS16 count 2. Both pairs always fall within one grapheme cluster, so the
// sum over a line equals the sum over its clusters.
class WidthSum {
 public:
  void add(utf8proc_int32_t cp) {
    const int width = codePointWidth(cp);
    if (isRegionalIndicator(cp)) {
      total_ += openRegional_ ? 2 - previousWidth_ : width;
      openRegional_ = !openRegional_;
    } else {
      openRegional_ = false;
      if (cp == kVariationSelector16 && isPictograph(previous_)) {
        total_ += std::max(2 - previousWidth_, 0);
      } else {
        total_ += width;
      }
    }
    previous_ = cp;
    previousWidth_ = width;
  }

  /// After an escape sequence, which ends a cluster.
  void restart() {
    openRegional_ = false;
    previous_ = 0;
  }

  int total() const { return total_; }

 private:
  int total_ = 0;
  bool openRegional_ = false;  // a regional indicator waiting for its pair
  utf8proc_int32_t previous_ = 0;
  int previousWidth_ = 0;
};

// The cluster starting with the non-ASCII or combined code point at `pos`.
Token scanCluster(std::string_view text, std::size_t pos) {
  utf8proc_int32_t cp = 0;
  std::size_t end = pos + decode(text, pos, cp);
  utf8proc_int32_t state = 0;
  WidthSum width;
  width.add(cp);
  while (end < text.size() && byteAt(text, end) != kEsc) {
    utf8proc_int32_t next = 0;
    const std::size_t length = decode(text, end, next);
    if (utf8proc_grapheme_break_stateful(cp, next, &state)) break;
    width.add(next);
    cp = next;
    end += length;
  }
  return Token{pos, end, false, width.total()};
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

// Measuring needs no cluster boundaries (see WidthSum), only the escapes.
int lineWidth(std::string_view line) {
  WidthSum width;
  for (std::size_t pos = 0; pos < line.size();) {
    if (byteAt(line, pos) == kEsc) {
      pos = escapeEnd(line, pos);
      width.restart();
      continue;
    }
    utf8proc_int32_t cp = 0;
    pos += decode(line, pos, cp);
    width.add(cp);
  }
  return width.total();
}

// Appends every escape sequence of `text` from `pos` on, skipping the rest.
void appendEscapes(std::string& out, std::string_view text, std::size_t pos) {
  for (pos = text.find('\x1b', pos); pos != std::string_view::npos;
       pos = text.find('\x1b', pos)) {
    const std::size_t end = escapeEnd(text, pos);
    out += text.substr(pos, end - pos);
    pos = end;
  }
}

// `text` unchanged when it fits in `width` columns; otherwise the clusters
// within `keep` (≤ width) columns, `marker` where the first dropped cluster
// stood, and every escape sequence. Clusters never span an escape, so past
// the cut only escapes are looked for.
std::string cutWithMarker(std::string_view text, int keep, int width, std::string_view marker) {
  if (lineWidth(text) <= width) return std::string(text);
  std::string out;
  int used = 0;
  Scanner scanner(text);
  Token token;
  while (scanner.next(token)) {
    const std::string_view piece = text.substr(token.begin, token.end - token.begin);
    if (!token.escape && used + token.width > keep) {
      out += marker;
      appendEscapes(out, text, token.begin);
      break;
    }
    out += piece;
    used += token.width;
  }
  return out;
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
  return cutWithMarker(text, width, width, marker);
}

std::string truncateToWidth(std::string_view text, int width, std::string_view marker) {
  return cutWithMarker(text, width - displayWidth(marker), width, marker);
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace nozzlefetch::tui
