#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nozzlefetch::ftp {

/// One complete server reply. `lines` holds the text of every line with the
/// "NNN " / "NNN-" prefix removed from the first and the last line (RFC 959
/// 4.2); lines in between are kept as sent.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  /// The lines joined with "\n".
  std::string text() const;
};

/// Replies larger than this are refused: a hostile server cannot make the
/// client buffer without bound.
inline constexpr std::size_t kMaxReplyBytes = 256 * 1024;

/// Incremental reply reader: bytes go in as they arrive, complete replies come
/// out. Handles replies split across reads, several replies in one read and
/// multi-line replies whose inner lines only look like the end. Each byte is
/// looked at once, so a reply that arrives a few bytes at a time costs time
/// linear in its size.
class ReplyReader {
 public:
  explicit ReplyReader(std::size_t max_bytes = kMaxReplyBytes) : max_bytes_(max_bytes) {}

  /// Appends received bytes.
  void feed(std::string_view bytes);

  /// The next complete reply, nothing while one is still incomplete, or an
  /// error for a malformed or oversized reply (the stream is unusable then).
  base::Result<std::optional<Reply>> next();

  /// Bytes received but not yet consumed by a complete reply.
  std::size_t buffered() const { return partial_bytes_ + buffer_.size() - consumed_; }

 private:
  // Bytes not yet taken into a line; lines before consumed_ are taken.
  std::string buffer_;
  std::size_t consumed_ = 0;
  // Where the search for the next line end goes on.
  std::size_t scanned_ = 0;
  // The reply being assembled and the bytes of its lines so far.
  Reply partial_;
  std::size_t partial_bytes_ = 0;
  std::size_t max_bytes_;
};

/// The error for an unexpected reply: "NNN server text", the text made safe
/// for a terminal and capped in length. Its code carries the reply code.
base::Error replyError(const Reply& reply);

/// The port of an EPSV reply text ("... (|||port|)", RFC 2428), or nothing.
std::optional<uint16_t> parseEpsv(std::string_view text);

/// Host numbers and port of a PASV reply text ("... (h1,h2,h3,h4,p1,p2)").
struct PasvAddress {
  uint8_t host[4] = {0, 0, 0, 0};
  uint16_t port = 0;
};
std::optional<PasvAddress> parsePasv(std::string_view text);

/// The feature names of a FEAT reply (RFC 2389), upper-cased, without their
/// parameters ("MLST", "PRET", "UTF8", ...).
std::vector<std::string> parseFeatures(const Reply& reply);

}  // namespace nozzlefetch::ftp
