#include "servers/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace nozzlefetch::testservers {

namespace {

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Everything the child needs, prepared before fork: between fork and exec a
// multithreaded process may only make async-signal-safe calls.
struct ChildPlan {
  std::string path;
  std::vector<char*> argv;
  pid_t parent = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int errorFd = -1;  // receives errno when exec fails
};

void moveTo(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  // A server outlives no test process: not one killed by a signal or a
  // timeout either, when no destructor runs.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != plan.parent) _exit(127);
  // Own process group, so that stopping reaches the server's per-connection
  // children too.
  setpgid(0, 0);
  moveTo(plan.stdinFd, 0);
  moveTo(plan.stdoutFd, 1);
  moveTo(plan.stderrFd, 2);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  execve(plan.path.c_str(), plan.argv.data(), environ);
  int err = errno;
  ssize_t ignored = write(plan.errorFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Forks every child from one thread that lives as long as the process: the
// parent-death signal follows the thread that forked, not the process.
class Forker {
 public:
  static Forker& instance() {
    static Forker* forker = new Forker();  // never destroyed, like its thread
    return *forker;
  }

  /// The child's PID, or minus the errno of a failed fork.
  pid_t fork(const ChildPlan& plan) {
    std::packaged_task<pid_t()> task([&plan] {
      pid_t pid = ::fork();
      if (pid == 0) runChild(plan);
      return pid < 0 ? -errno : pid;
    });
    std::future<pid_t> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Forker() { std::thread([this] { loop(); }).detach(); }

  [[noreturn]] void loop() {
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      std::packaged_task<pid_t()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> tasks_;
};

// The executable for `name`: itself when it holds a slash, else the first
// match in PATH.
base::Result<std::string> resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return base::Error(name + " not found in PATH");
}

}  // namespace

base::Result<Spawned> spawnProcess(const std::vector<std::string>& argv,
                                   const std::string& stderrPath, bool pipeStdout) {
  if (argv.empty()) return base::Error("empty command");
  auto path = resolve(argv[0]);
  if (!path.ok()) return base::Error::wrap("start " + argv[0], path.error());
  ChildPlan plan;
  plan.path = *path;
  for (const auto& arg : argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.parent = getpid();

  // Every descriptor is close-on-exec, so that children started meanwhile
  // by other threads do not keep a pipe open; moveTo clears the flag.
  Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return base::errnoError(errno);
  if (stderrPath.empty()) pipeStdout = true;
  int outPipe[2] = {-1, -1};
  if (pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) return base::errnoError(errno);
  Fd outRead(outPipe[0]);
  Fd outWrite(outPipe[1]);
  Fd errFile;
  if (!stderrPath.empty()) {
    errFile.reset(open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (errFile.get() < 0) return base::Error::wrap("open " + stderrPath, base::errnoError(errno));
  }
  int errorPipe[2] = {-1, -1};
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return base::errnoError(errno);
  Fd errorRead(errorPipe[0]);
  Fd errorWrite(errorPipe[1]);

  plan.stdinFd = devNull.get();
  plan.stderrFd = errFile.get() >= 0 ? errFile.get() : outWrite.get();
  plan.stdoutFd = pipeStdout ? outWrite.get() : errFile.get();
  plan.errorFd = errorWrite.get();

  pid_t pid = Forker::instance().fork(plan);
  if (pid < 0) return base::Error::wrap("start " + argv[0], base::errnoError(-pid));
  errorWrite.reset();
  outWrite.reset();
  int childErrno = 0;
  ssize_t n;
  while ((n = read(errorRead.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof childErrno) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Error::wrap("start " + argv[0], base::errnoError(childErrno));
  }
  return Spawned{pid, pipeStdout ? outRead.release() : -1};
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
