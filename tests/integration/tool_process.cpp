/*
 * Starts the built program as a child with its standard output and error on two pipes, and gathers
 * what it leaves behind. The constructor forks and executes; wait() drains both pipes until they
 * close or time runs out, then reaps the child and fills a ToolRun. The process id is shared
 * state: once wait() has reaped the child it becomes -1, which turns later calls to exited() and
 * kill() and the destructor's own kill into no-ops.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nozzlefetch::integration {

std::string toolBinary() { return NOZZLEFETCH_BINARY; }

ToolProcess::ToolProcess(const std::vector<std::string>& args, bool withoutTerminal) {
  int out[2];
  int err[2];
  // Close-on-exec shuts the original pipe ends in the program. Only the copies made by dup2 stay
  // open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argv{toolBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, so argv must not change from here until the
  // exec.
  for (std::string& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    if (withoutTerminal) ::setsid();
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool ToolProcess::exited() const {
  siginfo_t info{};
  // With WNOHANG a child that is still running also gives 0 but leaves si_pid at zero, so the id
  // has to be compared.
  return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

void ToolProcess::closeOutput() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

void ToolProcess::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

ToolRun ToolProcess::wait(std::chrono::seconds timeout) {
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = (outFd_ >= 0 ? 1 : 0) + (errFd_ >= 0 ? 1 : 0);
  char buffer[8192];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // poll() skips a negative descriptor, so the other stream is still drained.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

ToolRun runTool(const std::vector<std::string>& args) { return ToolProcess(args).wait(); }

}  // namespace nozzlefetch::integration
