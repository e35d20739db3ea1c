// Reply reading against a hostile server: a multi-line reply just under the
// size cap, delivered a few bytes per TLS record. Must cost time linear in
// its size (milliseconds), not a re-parse of everything per record.
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "ftp/reply_internal.h"

namespace {

using nozzlefetch::ftp::kMaxReplyBytes;
using nozzlefetch::ftp::ReplyReader;

std::string multiLineReply(std::size_t size) {
  std::string reply = "211-Features:\r\n";
  const std::string end = "211 End\r\n";
  while (reply.size() + end.size() < size) reply += " LINE\r\n";
  return reply + end;
}

void BM_MultiLineReplyInSmallRecords(benchmark::State& state) {
  const std::string reply = multiLineReply(kMaxReplyBytes);
  const std::size_t record = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ReplyReader reader;
    std::size_t complete = 0;
    for (std::size_t pos = 0; pos < reply.size(); pos += record) {
      reader.feed(std::string_view(reply).substr(pos, record));
      auto next = reader.next();
      if (!next.ok()) state.SkipWithError("reply refused");
      if (next.ok() && next->has_value()) ++complete;
    }
    if (complete != 1) state.SkipWithError("reply not complete");
    benchmark::DoNotOptimize(complete);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_MultiLineReplyInSmallRecords)->Arg(4)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
