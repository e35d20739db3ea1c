/*
 * Builds error values whose text is rendered once, when they are wrapped, while the cause chain
 * keeps the codes. Cancellation is recognised by its category along that chain, not by its
 * message.
 */
#include "base/error.h"

#include <cstring>

namespace nozzlefetch::base {
namespace {

class CancellationCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "cancellation"; }
  std::string message(int) const override { return "context canceled"; }
};

const std::error_category& cancellationCategory() {
  // Categories compare by address, so there must be a single instance.
  static const CancellationCategory category;
  return category;
}

}  // namespace

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(prefix.size() + 2 + cause.message_.size());
  text.append(prefix).append(": ").append(cause.message_);
  // The wrapper gets no code of its own; callers find the code through cause().
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error cancelledError() {
  return Error("context canceled", std::error_code(1, cancellationCategory()));
}

bool isCancelled(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() == cancellationCategory()) return true;
  }
  return false;
}

Error errnoError(int errnum) {
  return Error(std::strerror(errnum), std::error_code(errnum, std::system_category()));
}

}  // namespace nozzlefetch::base
