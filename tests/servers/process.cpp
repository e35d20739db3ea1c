#include "servers/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace nozzlefetch::testservers {

namespace {

// posix_spawn's file-action and attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

base::Result<Spawned> spawnProcess(const std::vector<std::string>& argv,
                                   const std::string& stderrPath, bool pipeStdout) {
  if (argv.empty()) return base::Error("empty command");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec, so that processes started by other threads do not keep
  // the write end open; the dup2 below clears the flag in the child.
  if (stderrPath.empty()) pipeStdout = true;
  if (pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0) return base::errnoError(errno);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (stderrPath.empty()) {
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (pipeStdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, 2, 1);
  }
  // Own process group, so that stopping reaches the server's per-connection
  // children too; default signal dispositions and an empty mask.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (pipeStdout) close(pipeFds[1]);
  if (rc != 0) {
    if (pipeStdout) close(pipeFds[0]);
    return base::Error::wrap("start " + argv[0], base::errnoError(rc));
  }
  return Spawned{pid, pipeStdout ? pipeFds[0] : -1};
}

namespace {

// True once `pid` has exited; the zombie stays, so its PID (and the group
// id) cannot be reused while we still signal the group.
bool exited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

}  // namespace

bool processRunning(pid_t pid) { return pid > 0 && !exited(pid); }

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  // The group id is the PID of the process spawnProcess started.
  kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!exited(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Also ends per-connection children that outlive their parent; the leader
  // is not reaped yet, so the group id still names our group.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Status runCommand(const std::vector<std::string>& argv, std::string* output) {
  auto child = spawnProcess(argv, "", true);
  if (!child.ok()) return child.error();
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = read(child->stdoutFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(child->stdoutFd);
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(argv[0] + " failed (status " + std::to_string(status) + "): " + text);
  }
  return {};
}

}  // namespace nozzlefetch::testservers
