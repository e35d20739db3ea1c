#pragma once

#include <memory>
#include <string>
#include <vector>

#include "servers/test_server.h"

namespace nozzlefetch::integration {

/// A new temporary folder; aborts when none can be made.
testservers::TempDir tempDir(const char* prefix);

/// The simulated printer serving `root` on `host` with `args`; null (and a
/// test failure) when it does not start.
std::unique_ptr<testservers::TestServer> startSim(const std::string& root,
                                                  std::vector<std::string> args = {},
                                                  const std::string& host = "127.0.0.1");

/// The program's arguments for a pass against `server` into `out`.
std::vector<std::string> toolArgs(const testservers::TestServer& server, const std::string& out);

/// The summary as the program prints it, skipped files 0.
std::string summary(int found, int downloaded, int failed, const std::string& dir);

/// `arg` quoted for a POSIX shell.
std::string shellQuote(const std::string& arg);

/// The log lines of `err` without their date and time; empty lines dropped.
std::vector<std::string> logLines(const std::string& err);

}  // namespace nozzlefetch::integration
