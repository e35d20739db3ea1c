#pragma once

#include <string>

#include "base/error.h"

namespace nozzlefetch::cli {

/// The message of a failed connect, made visible, followed by what to do when
/// the printer's certificate was refused: nearly every printer has a
/// self-signed one, so this is what a first run usually meets. `address` is
/// the "host:port" connected to.
std::string connectFailureText(const base::Error& error, const std::string& address);

}  // namespace nozzlefetch::cli
