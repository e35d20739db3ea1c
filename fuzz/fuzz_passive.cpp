// EPSV and PASV reply texts from a hostile server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/reply_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nozzlefetch::ftp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Either parser may refuse the text, but a port it does return must not be zero; abort() makes
  // the fuzzer report the input.
  if (const auto port = parseEpsv(text); port && *port == 0) std::abort();
  if (const auto address = parsePasv(text); address && address->port == 0) std::abort();
  return 0;
}
