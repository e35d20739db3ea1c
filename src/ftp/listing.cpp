#include <array>
#include <cctype>
#include <cstdint>
#include <string>

#include "ftp/listing_internal.h"

namespace nozzlefetch::ftp {
namespace {

struct Token {
  std::size_t begin;
  std::size_t end;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<uint64_t> parseSize(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The first `limit` blank-separated tokens of a line.
std::vector<Token> tokenize(std::string_view line, std::size_t limit) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (tokens.size() < limit) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos == line.size()) break;
    const std::size_t begin = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    tokens.push_back({begin, pos});
  }
  return tokens;
}

std::string_view tokenText(std::string_view line, const Token& token) {
  return line.substr(token.begin, token.end - token.begin);
}

bool isMonth(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::string_view month : kMonths) {
    if (equalsIgnoreCase(text, month)) return true;
  }
  return false;
}

bool isDay(std::string_view text) {
  if (!allDigits(text) || text.size() > 2) return false;
  const int day = std::stoi(std::string(text));
  return day >= 1 && day <= 31;
}

// "hh:mm" (also "h:mm") or a four-digit year.
bool isTimeOrYear(std::string_view text) {
  if (text.size() == 4 && allDigits(text)) return true;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  return allDigits(text.substr(0, colon)) && text.size() - colon - 1 == 2 &&
         allDigits(text.substr(colon + 1));
}

bool isPermissions(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::string_view("-rwxXsStTlL").find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<Entry> parseUnixLine(std::string_view line) {
  const std::vector<Token> tokens = tokenize(line, 9);
  if (tokens.size() < 7 || !isPermissions(tokenText(line, tokens[0]))) return std::nullopt;
  Entry entry;
  switch (line[tokens[0].begin]) {
    case '-': entry.Kind = EntryKind::File; break;
    case 'd': entry.Kind = EntryKind::Folder; break;
    case 'l': entry.Kind = EntryKind::Link; break;
    default: return std::nullopt;  // devices, pipes, sockets
  }
  // Size, month, day, time-or-year: after links, owner and group, or with
  // the group (or the link count) missing, as some servers print it.
  for (std::size_t month : {5, 4, 3}) {
    if (tokens.size() < month + 3) continue;
    if (!isMonth(tokenText(line, tokens[month])) || !isDay(tokenText(line, tokens[month + 1])) ||
        !isTimeOrYear(tokenText(line, tokens[month + 2]))) {
      continue;
    }
    const auto size = parseSize(tokenText(line, tokens[month - 1]));
    const std::size_t name_begin = tokens[month + 2].end + 1;
    if (!size || name_begin >= line.size()) continue;
    std::string_view name = line.substr(name_begin);
    if (entry.Kind == EntryKind::Link) {
      const std::size_t arrow = name.find(" -> ");
      if (arrow == 0) continue;
      if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    entry.Name = std::string(name);
    entry.Size = *size;
    return entry;
  }
  return std::nullopt;
}

// The fixed column layout: "<DIR>" starts this many columns after the time
// and the name this many after "<DIR>" (where a right-aligned size ends + 1).
constexpr std::size_t kDosDirIndent = 7;
constexpr std::size_t kDosDirGap = 10;

// "MM-DD-YY" or "MM-DD-YYYY".
bool isDosDate(std::string_view text) {
  if (text.size() != 8 && text.size() != 10) return false;
  return allDigits(text.substr(0, 2)) && text[2] == '-' && allDigits(text.substr(3, 2)) &&
         text[5] == '-' && allDigits(text.substr(6));
}

// "hh:mm" with an optional AM/PM suffix.
bool isDosTime(std::string_view text) {
  if (text.size() == 7 && (startsWithIgnoreCase(text.substr(5), "AM") ||
                           startsWithIgnoreCase(text.substr(5), "PM"))) {
    text.remove_suffix(2);
  }
  return text.size() == 5 && allDigits(text.substr(0, 2)) && text[2] == ':' &&
         allDigits(text.substr(3));
}

std::optional<Entry> parseDosLine(std::string_view line) {
  const std::vector<Token> tokens = tokenize(line, 4);
  if (tokens.size() < 3 || !isDosDate(tokenText(line, tokens[0])) ||
      !isDosTime(tokenText(line, tokens[1]))) {
    return std::nullopt;
  }
  std::size_t next = 2;
  const std::string_view meridiem = tokenText(line, tokens[2]);
  if (tokens.size() > 3 && (equalsIgnoreCase(meridiem, "AM") || equalsIgnoreCase(meridiem, "PM"))) {
    next = 3;
  }
  Entry entry;
  const std::string_view what = tokenText(line, tokens[next]);
  if (equalsIgnoreCase(what, "<DIR>")) {
    entry.Kind = EntryKind::Folder;
  } else if (const auto size = parseSize(what)) {
    entry.Size = *size;
  } else {
    return std::nullopt;
  }
  // Only the separator before the name is dropped, so leading blanks of a
  // name survive: one blank after a size (right-aligned in its column), and
  // after <DIR> the gap up to the name column when the line has the fixed
  // column layout. Other layouts give no way to tell, so all blanks go.
  std::size_t name_begin = tokens[next].end;
  std::size_t blanks = 0;
  while (name_begin + blanks < line.size() && isBlank(line[name_begin + blanks])) ++blanks;
  if (blanks == 0) return std::nullopt;
  const bool fixed_columns = tokens[next].begin - tokens[next - 1].end == kDosDirIndent &&
                             blanks >= kDosDirGap;
  if (entry.Kind == EntryKind::File) {
    name_begin += 1;
  } else {
    name_begin += fixed_columns ? kDosDirGap : blanks;
  }
  if (name_begin >= line.size()) return std::nullopt;
  entry.Name = std::string(line.substr(name_begin));
  return entry;
}

// What an MLSD type names, if one of ours. RFC 3659 7.5.1 allows file,
// cdir, pdir, dir and "OS.name=type"; the OS types other than links are
// devices, pipes and the like, which are no files or folders.
struct MlsdType {
  bool valid = false;
  std::optional<EntryKind> kind;
};

MlsdType mlsdType(std::string_view value) {
  if (equalsIgnoreCase(value, "file")) return {true, EntryKind::File};
  if (equalsIgnoreCase(value, "dir") || equalsIgnoreCase(value, "cdir") ||
      equalsIgnoreCase(value, "pdir")) {
    return {true, EntryKind::Folder};
  }
  if (startsWithIgnoreCase(value, "OS.unix=symlink") || startsWithIgnoreCase(value, "OS.unix=slink")) {
    return {true, EntryKind::Link};
  }
  return {startsWithIgnoreCase(value, "OS.") && value.find('=') != std::string_view::npos, {}};
}

Entry unreadable(std::string_view line) {
  Entry entry;
  entry.Name = std::string(line);
  entry.Kind = EntryKind::Unreadable;
  return entry;
}

// "total 12" (also "total 12K") before an ls-style listing.
bool isTotalLine(std::string_view line) {
  if (!startsWithIgnoreCase(line, "total")) return false;
  const std::vector<Token> tokens = tokenize(line, 3);
  return tokens.size() == 2 && equalsIgnoreCase(tokenText(line, tokens[0]), "total") &&
         isDigit(line[tokens[1].begin]);
}

// A well-formed mode whose type is none of file, folder and link: a device,
// pipe, socket or door, which the listing shows but nobody can mirror.
bool isOtherFileType(std::string_view line) {
  const std::vector<Token> tokens = tokenize(line, 1);
  if (tokens.empty() || tokens[0].begin != 0) return false;
  const std::string_view mode = tokenText(line, tokens[0]);
  return isPermissions(mode) && std::string_view("-dl").find(mode[0]) == std::string_view::npos;
}

bool isBlankLine(std::string_view line) {
  for (char c : line) {
    if (!isBlank(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<Entry> parseMlsdLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return unreadable(line);
  std::string_view facts = line.substr(0, space);
  std::optional<MlsdType> type;
  std::string_view self_name;
  std::string_view unique;
  uint64_t size = 0;
  while (!facts.empty()) {
    const std::size_t end = facts.find(';');
    const std::string_view fact = facts.substr(0, end);
    facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
    const std::size_t equals = fact.find('=');
    if (equals == std::string_view::npos) {
      if (fact.empty()) continue;
      return unreadable(line);
    }
    const std::string_view name = fact.substr(0, equals);
    const std::string_view value = fact.substr(equals + 1);
    if (equalsIgnoreCase(name, "type")) {
      type = mlsdType(value);
      if (!type->valid) return unreadable(line);
      // The listed directory and its parent, whatever name the server gives
      // them (some send the full path): they are never children to walk.
      if (equalsIgnoreCase(value, "cdir")) self_name = ".";
      if (equalsIgnoreCase(value, "pdir")) self_name = "..";
    } else if (equalsIgnoreCase(name, "unique")) {
      unique = value;
    } else if (equalsIgnoreCase(name, "size")) {
      const auto parsed = parseSize(value);
      if (!parsed) return unreadable(line);
      size = *parsed;
    }
  }
  // No name: a name that began with a line break, which split the line.
  if (!type || (self_name.empty() && space + 1 == line.size())) return unreadable(line);
  if (!type->kind) return std::nullopt;
  Entry entry;
  entry.Name = self_name.empty() ? std::string(line.substr(space + 1)) : std::string(self_name);
  entry.Kind = *type->kind;
  entry.Size = size;
  entry.Unique = std::string(unique);
  return entry;
}

std::optional<Entry> parseListLine(std::string_view line) {
  if (isTotalLine(line)) return std::nullopt;
  if (auto entry = parseUnixLine(line)) return entry;
  if (auto entry = parseDosLine(line)) return entry;
  if (isOtherFileType(line)) return std::nullopt;
  return unreadable(line);
}

std::vector<Entry> parseListing(std::string_view data, bool machine_readable) {
  std::vector<Entry> entries;
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlankLine(line) || line == "." || line == "..") continue;
    auto entry = machine_readable ? parseMlsdLine(line) : parseListLine(line);
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace nozzlefetch::ftp
