// Feeds arbitrary bytes to the reply reader in arbitrary pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/reply_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nozzlefetch::ftp;
  if (size == 0) return 0;
  // The first byte picks the piece length, so splits land everywhere.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ReplyReader reader(4096);
  while (!input.empty()) {
    const std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    reader.feed(chunk);
    while (true) {
      auto next = reader.next();
      if (!next.ok()) return 0;
      if (!next->has_value()) break;
      const Reply& reply = **next;
      if (reply.code < 100 || reply.code > 999 || reply.lines.empty()) std::abort();
      (void)replyError(reply);
      (void)parseFeatures(reply);
      (void)parseEpsv(reply.text());
      (void)parsePasv(reply.text());
    }
    if (reader.buffered() > 4096 + 64) std::abort();
  }
  return 0;
}
