#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace nozzlefetch::base {

/// An error value: a lower-case message, an optional leaf code (errno, TLS,
/// FTP reply) and an optional cause. Wrapping renders "prefix: cause" and
/// keeps the cause, so a cancellation stays recognisable through any depth.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});

  /// "prefix: <cause message>", with `cause` kept attached.
  static Error wrap(std::string_view prefix, Error cause);

  /// The full rendered text, prefixes included.
  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  /// The wrapped cause, or nullptr for a leaf.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

/// The one cancellation error; its message is "context canceled".
Error cancelledError();

/// True when `error` or any of its causes is the cancellation.
bool isCancelled(const Error& error);

/// An error from an errno value: "<strerror text>", code in the system category.
Error errnoError(int errnum);

}  // namespace nozzlefetch::base
