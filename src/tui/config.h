#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "downloader/event.h"

namespace nozzlefetch::tui {

/// What the run driver hands to the dashboard. The texts come from the
/// command line and the build, never from the server.
struct Config {
  std::string Version;   // shown after the title
  std::string Addr;      // server address as host:port
  std::string User;      // FTP user name
  std::string Protocol;  // description of the connection protocol
};

/// The outcome of the engine task: the pass's totals and its error, if any.
struct Result {
  downloader::Summary Summary;
  std::optional<base::Error> Err;
};

/// The result queue: capacity 1, the engine task sends exactly one Result.
using ResultQueue = base::BoundedQueue<Result>;

}  // namespace nozzlefetch::tui
