// Machine-readable listings from a hostile server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/listing_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nozzlefetch::ftp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Entry& entry : parseListing(text, true)) {
    // A name never spans lines and is always a piece of the input.
    if (entry.Name.find('\n') != std::string::npos) std::abort();
    if (text.find(entry.Name) == std::string_view::npos) std::abort();
  }
  return 0;
}
