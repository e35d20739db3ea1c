#pragma once

#include <system_error>

#include "base/error.h"

namespace nozzlefetch::ftp {

/// Category of the codes of errors made from an unexpected server reply; the
/// code's value is the three-digit reply code.
const std::error_category& replyCategory();

/// The reply code carried by `error` or one of its causes, or 0.
int replyCode(const base::Error& error);

/// True when `error` or one of its causes is a wait that ran out of time.
bool isTimeout(const base::Error& error);

}  // namespace nozzlefetch::ftp
