/*
 * Drives a terminal program inside a detached tmux session, so that tests can type into it and
 * read what it shows. Public operations build a tmux subcommand and pass it through run(), which
 * prefixes the socket and config arguments and turns a failed command into a test failure. The
 * socket name set at construction ties these calls to one server.
 */
#include "tmux_session.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "servers/process.h"

namespace nozzlefetch::integration {
namespace {

// The pid separates test processes and this counter separates sessions within one, so no two live
// sessions share a socket name.
std::atomic<int> sessions{0};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

TmuxSession::TmuxSession(int width, int height, const std::string& shellCommand)
    : socket_("nf-dash-" + std::to_string(::getpid()) + "-" + std::to_string(sessions++)) {
  run({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-e",
       "TERM=xterm-256color", "-e", "NO_COLOR=1", "-e", "COLORTERM=", shellCommand});
  // Asked while the server is up, because the destructor needs the path after kill-server.
  socketPath_ = format("#{socket_path}");
}

TmuxSession::~TmuxSession() {
  // The status is dropped because the server may already have exited along with its command.
  std::string ignored;
  (void)testservers::runCommand(tmux({"kill-server"}), &ignored);
  // tmux leaves its socket file behind.
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

std::vector<std::string> TmuxSession::tmux(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string TmuxSession::run(std::vector<std::string> args) const {
  std::string output;
  base::Status status = testservers::runCommand(tmux(std::move(args)), &output);
  // ADD_FAILURE doesn't stop the test, so callers still get whatever output there was.
  if (!status.ok()) ADD_FAILURE() << "tmux: " << status.error().message() << ": " << output;
  return output;
}

std::string TmuxSession::screen() const { return run({"capture-pane", "-p", "-t", "0"}); }

std::string TmuxSession::screenWithHistory() const {
  return run({"capture-pane", "-p", "-S", "-", "-t", "0"});
}

void TmuxSession::setWindowOption(const std::string& name, const std::string& value) const {
  run({"set-window-option", "-t", "0", name, value});
}

bool TmuxSession::waitForScreen(std::string_view needle, std::chrono::milliseconds timeout) const {
  // The deadline is checked before the screen, so a zero timeout returns false without looking.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (screen().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string TmuxSession::format(const std::string& fmt) const {
  return trimmed(run({"display-message", "-p", "-t", "0", fmt}));
}

void TmuxSession::sendKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"send-keys", "-t", "0"};
  args.insert(args.end(), keys.begin(), keys.end());
  run(std::move(args));
}

void TmuxSession::record(const std::string& file) const {
  // With -o, a second call closes the open pipe and ends the recording.
  run({"pipe-pane", "-o", "-t", "0", "cat >>'" + file + "'"});
}

void TmuxSession::resize(int width, int height) const {
  run({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // "a\nb\n" yields "a", "b" and "", while empty text yields one empty line.
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace nozzlefetch::integration
