/*
 * Gives the integration tests a simulated printer, the arguments that point the program at it, and
 * the output text to compare with. The server comes first, since toolArgs reads its login, host
 * and port. Those arguments are unquoted, so a shell command line needs shellQuote on each.
 */
#include "sim_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tmux_session.h"

namespace nozzlefetch::integration {

testservers::TempDir tempDir(const char* prefix) {
  auto dir = testservers::TempDir::create(prefix);
  if (!dir.ok()) std::abort();
  return std::move(dir).value();
}

std::unique_ptr<testservers::TestServer> startSim(const std::string& root,
                                                  std::vector<std::string> args,
                                                  const std::string& host) {
  testservers::SimPrinterOptions options;
  options.host = host;
  options.args = std::move(args);
  auto server = testservers::TestServer::startSimPrinter(root, options);
  if (!server.ok()) {
    // ADD_FAILURE does not end the test, so callers must check the pointer before using it.
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  return std::move(server).value();
}

std::vector<std::string> toolArgs(const testservers::TestServer& server, const std::string& out) {
  return {"--user", server.user(), "--pw", server.password(), "--ip", server.host(),
          "--port", std::to_string(server.port()), "--insecure-skip-verify",
          "--timeout", "20s", "--out", out};
}

std::string summary(int found, int downloaded, int failed, const std::string& dir) {
  return "Summary:\n  Dateien gefunden: " + std::to_string(found) +
         "\n  Heruntergeladen:   " + std::to_string(downloaded) +
         "\n  Uebersprungen:     0\n  Fehlgeschlagen:    " + std::to_string(failed) +
         "\n  Zielordner:        " + dir + "\n";
}

std::string shellQuote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close, add an escaped quote and reopen:
      // a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(err)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters; shorter lines stay whole, longer ones lose 20 even
    // when undated.
    if (!line.empty()) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

}  // namespace nozzlefetch::integration
