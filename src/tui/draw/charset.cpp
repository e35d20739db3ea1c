/*
 * Keeps the charset in one atomic, so setting and reading it from different threads never races.
 */
#include "tui/draw/charset.h"

#include <atomic>

namespace nozzlefetch::tui {
namespace {

std::atomic<Charset> processCharset{Charset::Utf8};

}  // namespace

Charset charset() { return processCharset.load(std::memory_order_acquire); }

void setCharset(Charset value) { processCharset.store(value, std::memory_order_release); }

}  // namespace nozzlefetch::tui
