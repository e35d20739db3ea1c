/*
 * Builds strings for messages and terminals: printf-style formatting, and three escapers for text
 * that may hold unprintable bytes. quote and visible walk the text by position, handle ASCII bytes
 * directly and decode the rest as UTF-8, one code point a step. A byte that does not decode is
 * escaped alone, and the walk goes on at the one after it. escapeNonAscii looks at single bytes
 * and decodes nothing.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <cstdarg>
#include <cstdio>

namespace nozzlefetch::base {
namespace {

const char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  // The byte is unsigned, so both indexes stay within 0 to 15: 0x1B gives 1 and 0xB, written as
  // \x1b.
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

void appendCodePointEscape(std::string& out, utf8proc_int32_t cp) {
  char buffer[16];
  if (cp < 0x10000) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buffer;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, private use, unassigned code points and separators other than
    // the ASCII space, such as U+00A0, end up here.
    default:
      return false;
  }
}

// The marks (ALM, LRM, RLM), embeddings and overrides, and isolates.
bool isBidiControl(utf8proc_int32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Decodes one code point at `pos`; returns its length, or -1 for an invalid byte.
utf8proc_ssize_t decode(std::string_view text, std::size_t pos, utf8proc_int32_t& cp) {
  // The remaining length bounds the read, so a sequence cut off at the end of the text counts as
  // invalid instead of being read past the view.
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                          static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
}

}  // namespace

std::string vformat(const char* fmt, va_list args) {
  // The measuring pass uses up the list it is given, so it gets a copy and args is still fresh for
  // the writing pass.
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // A negative size means the formatting failed; like zero, it leaves the result empty.
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    // The extra one is for the terminator, which lands on the string's own; without it the last
    // character would be cut.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            appendHexByte(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = decode(text, pos, cp);
    if (len <= 0) {
      appendHexByte(out, byte);
      ++pos;
      continue;
    }
    if (isPrintable(cp)) {
      out.append(text.substr(pos, static_cast<std::size_t>(len)));
    } else {
      appendCodePointEscape(out, cp);
    }
    pos += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        appendHexByte(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = decode(text, pos, cp);
    if (len <= 0) {
      appendHexByte(out, byte);
      ++pos;
      continue;
    }
    // A C1 control comes as two valid bytes: C2 9B decodes to 0x9B and shows as \x9b, just as a
    // stray 9B byte does.
    if (cp >= 0x80 && cp <= 0x9F) {
      appendHexByte(out, static_cast<unsigned char>(cp));
    } else if (isBidiControl(cp)) {
      out += format("<U+%04X>", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(pos, static_cast<std::size_t>(len)));
    }
    pos += static_cast<std::size_t>(len);
  }
  return out;
}

std::string escapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test below as
    // ASCII.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      appendHexByte(out, byte);
    }
  }
  return out;
}

}  // namespace nozzlefetch::base
