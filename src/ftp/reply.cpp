/*
 * Turns the bytes of an FTP control connection into replies, and replies into ports, feature names
 * and errors. feed() appends to a buffer and next() takes whole lines off it, keeping a half-built
 * reply between calls; one feed can complete several replies, so next() is called until it yields
 * nothing. The parsers look only at the text, so the reply code has to be checked by the caller.
 * An error made from a reply carries its code in a category of its own, which replyCode() finds
 * again under later wrapping.
 */
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "ftp/errors.h"
#include "ftp/reply_internal.h"

namespace nozzlefetch::ftp {
namespace {

// Server text beyond this is cut from error messages.
constexpr std::size_t kMaxErrorText = 512;

class ReplyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ftp reply"; }
  std::string message(int code) const override { return base::format("reply %d", code); }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts "NNN" followed by ' ', '-' or nothing; else -1.
int lineCode(std::string_view line) {
  // "226" and "226-x" pass, "2260" gives -1.
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return -1;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string_view stripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view afterCode(std::string_view line) {
  return line.size() > 4 ? line.substr(4) : std::string_view();
}

// Reads an unsigned decimal of at most `max_digits` digits at `pos`.
std::optional<unsigned> readNumber(std::string_view text, std::size_t& pos, std::size_t max_digits) {
  std::size_t start = pos;
  unsigned value = 0;
  while (pos < text.size() && isDigit(text[pos]) && pos - start < max_digits) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  // A longer run of digits is refused, not cut: "1234" with three digits allowed gives nothing,
  // not 123. The callers' limits of 3 and 5 digits keep the value far from overflow.
  if (pos == start || (pos < text.size() && isDigit(text[pos]))) return std::nullopt;
  return value;
}

}  // namespace

const std::error_category& replyCategory() {
  // Error categories compare by address, so there must be just this one instance for replyCode()
  // to recognise it.
  static const ReplyCategory category;
  return category;
}

// The outermost reply code in the cause chain wins; 0 means none, as next() lets no code below 100
// through.
int replyCode(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() == replyCategory()) return e->code().value();
  }
  return 0;
}

bool isTimeout(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() == std::errc::timed_out) return true;
  }
  return false;
}

std::string Reply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

void ReplyReader::feed(std::string_view bytes) {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    // scanned_ is never behind consumed_ here, so this cannot wrap.
    scanned_ -= consumed_;
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

base::Result<std::optional<Reply>> ReplyReader::next() {
  while (true) {
    const std::size_t end = buffer_.find('\n', std::max(scanned_, consumed_));
    if (end == std::string::npos) break;
    const std::string_view line = stripCr(std::string_view(buffer_).substr(consumed_, end - consumed_));
    // Counts the line with its LF, so buffered() still includes an unfinished reply's lines after
    // feed() has erased them.
    partial_bytes_ += end + 1 - consumed_;
    consumed_ = end + 1;
    scanned_ = consumed_;
    if (partial_.lines.empty()) {
      partial_.code = lineCode(line);
      // Catches both the -1 of an unreadable line and codes such as 099.
      if (partial_.code < 100) {
        return base::Error("malformed server reply " + base::quote(line.substr(0, 64)));
      }
      partial_.lines.emplace_back(afterCode(line));
      if (line.size() > 3 && line[3] == '-') continue;
    } else if (lineCode(line) != partial_.code || (line.size() > 3 && line[3] == '-')) {
      // Inside a multi-line reply only "NNN " with the opening code ends it.
      partial_.lines.emplace_back(line);
      continue;
    } else {
      partial_.lines.emplace_back(afterCode(line));
    }
    Reply reply = std::move(partial_);
    // An empty `lines` marks the next line as the opening of a new reply, so the moved-from state
    // must not stay.
    partial_ = Reply();
    partial_bytes_ = 0;
    if (consumed_ == buffer_.size()) {
      buffer_.clear();
      consumed_ = 0;
      scanned_ = 0;
    }
    return std::optional<Reply>(std::move(reply));
  }
  // The rest holds no LF, so the next search starts at the bytes still to come.
  scanned_ = buffer_.size();
  if (buffered() > max_bytes_) return base::Error("server reply too long");
  return std::optional<Reply>();
}

base::Error replyError(const Reply& reply) {
  std::string text = reply.text();
  bool cut = false;
  if (text.size() > kMaxErrorText) {
    text.resize(kMaxErrorText);
    cut = true;
  }
  std::string message = base::format("%03d %s", reply.code, base::visible(text).c_str());
  if (cut) message += "...";
  return base::Error(std::move(message), std::error_code(reply.code, replyCategory()));
}

std::optional<uint16_t> parseEpsv(std::string_view text) {
  // "(<d><d><d>port<d>)" with any printable delimiter, commonly '|'.
  for (std::size_t open = text.find('('); open != std::string_view::npos;
       open = text.find('(', open + 1)) {
    // A later parenthesis would have even less room, so the search ends.
    if (open + 5 > text.size()) return std::nullopt;
    const char d = text[open + 1];
    if (d < 33 || d > 126 || isDigit(d) || text[open + 2] != d || text[open + 3] != d) continue;
    std::size_t pos = open + 4;
    const auto port = readNumber(text, pos, 5);
    // In "(|||6446|)" pos now stands on the last '|', which must match the first three and be
    // followed by ')'.
    if (!port || pos + 1 >= text.size() || text[pos] != d || text[pos + 1] != ')') continue;
    if (*port == 0 || *port > 65535) return std::nullopt;
    return static_cast<uint16_t>(*port);
  }
  return std::nullopt;
}

std::optional<PasvAddress> parsePasv(std::string_view text) {
  // Six comma-separated numbers, with or without parentheses around them.
  for (std::size_t start = 0; start < text.size(); ++start) {
    // Starts only at the head of a digit run, so "1234,..." is not retried as "234,...".
    if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1]))) continue;
    std::size_t pos = start;
    unsigned numbers[6];
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      if (i > 0) {
        if (pos >= text.size() || text[pos] != ',') { ok = false; break; }
        ++pos;
      }
      const auto value = readNumber(text, pos, 3);
      if (!value || *value > 255) ok = false;
      else numbers[i] = *value;
    }
    if (!ok) continue;
    PasvAddress address;
    for (int i = 0; i < 4; ++i) address.host[i] = static_cast<uint8_t>(numbers[i]);
    // 195 and 80 give 195 * 256 + 80 = 50000; two values up to 255 reach at most 65535.
    const unsigned port = numbers[4] * 256 + numbers[5];
    if (port == 0) return std::nullopt;
    address.port = static_cast<uint16_t>(port);
    return address;
  }
  return std::nullopt;
}

std::vector<std::string> parseFeatures(const Reply& reply) {
  std::vector<std::string> features;
  // The first and last lines are the "211-" header and "211 End"; features
  // are the lines in between, each starting with a space (RFC 2389 3.2).
  for (std::size_t i = 1; i + 1 < reply.lines.size(); ++i) {
    std::string_view line = reply.lines[i];
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // " REST STREAM" yields "REST"; with no blank left, end is npos and the whole line is the
    // name.
    const std::size_t end = line.find_first_of(" \t");
    std::string name(line.substr(0, end));
    if (name.empty()) continue;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    features.push_back(std::move(name));
  }
  return features;
}

}  // namespace nozzlefetch::ftp
