/*
 * Carries either a payload or an Error back to the caller, so a failure travels as a return value,
 * and [[nodiscard]] has the compiler warn when one is dropped.
 */
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace nozzlefetch::base {

/// A value or an error. Accessing the wrong alternative is a programming
/// error (checked by std::get).
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, like the next one, so a function can simply return a T or an Error; the index picks
  // the alternative by position, not by type.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }
  Error&& takeError() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

/// Success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only on a failed Status: dereferencing an empty optional is undefined, where the std::get
  // in Result would throw.
  const Error& error() const { return *error_; }
  Error&& takeError() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace nozzlefetch::base
