/*
 * Runs real and simulated FTPS servers as child processes on loopback and gives tests a handle to
 * their address, login and logs. Each start function has ServerStarter::prepare make the temporary
 * folder and certificate, sets the login and log path, then launches the process in one of two
 * ways. The simulated printer and the embedded server choose a port and print it; vsftpd and
 * proftpd get a picked port in a configuration file and are watched through /proc until they
 * listen. Both ways store the pid right after the spawn, so stop() can end the child even when the
 * start fails later.
 */
#include "servers/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "servers/process.h"

#ifndef NOZZLEFETCH_SIMPRINTER_SCRIPT
#error "NOZZLEFETCH_SIMPRINTER_SCRIPT must name simprinter.py"
#endif
#ifndef NOZZLEFETCH_EMBEDDED_FTPS
#error "NOZZLEFETCH_EMBEDDED_FTPS must name the embedded_ftps binary"
#endif

namespace nozzlefetch::testservers {

namespace {

// Bounds the wait for the PORT line, and separately each attempt of startFixedPort. A server that
// stays alive without listening can therefore hold a test for 4 x 30 s. readPortLine spells out
// "30 s" in its error text, so change both together.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// The real servers need their port in the configuration, so a free port is
// picked first; another process may take it in between, hence the retries.
constexpr int kStartAttempts = 4;
constexpr const char* kDefaultVsftpd = "/opt/nozzlefetch-deps/vsftpd/usr/sbin/vsftpd";

// A file that cannot be opened reads as an empty string, not as an error. waitForLog relies on
// this: it can poll before the server has created its log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A port that was free a moment ago: bound to 0, read back, released.
base::Result<int> pickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::errnoError(errno);
  // The zeroed sin_port asks the kernel to choose a port; getsockname then reports which one it
  // took.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    close(fd);
    return base::errnoError(err);
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// The inode of the socket listening on 127.0.0.1:`port`, from the kernel's
// table; 0 when there is none.
unsigned long listeningInode(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // Ten blank-separated columns lead up to the inode. The two queue sizes are joined by a colon
    // and count as one column, as do the timer's two parts.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") return inode;  // 0A: LISTEN
  }
  return 0;
}

// True once `pid` itself listens on `port`. Checked through /proc rather than
// by connecting, so that no stray connection reaches the server's log and a
// different process that took the port is never mistaken for ours.
bool listensOn(pid_t pid, int port) {
  unsigned long inode = listeningInode(port);
  if (inode == 0) return false;
  // Links in /proc/<pid>/fd name a socket by its inode, e.g. "socket:[48213]", which ties the
  // listening entry to one process.
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  // The error_code overloads keep a process that exits during the scan from throwing; the loop
  // just ends and the answer is false. A descriptor closed between listing and reading gives an
  // empty link, which matches nothing.
  for (; !ec && fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fds->path(), linkError).string() == wanted) return true;
  }
  return false;
}

// Reads "PORT <n>" from the simulated printer's standard output.
base::Result<int> readPortLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // A read may deliver part of a line, so the pieces are collected until a newline arrives.
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each pass, so signals and partial reads do not extend the total wait. A poll
    // that times out also comes back here and leaves through the check below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error("no PORT line within 30 s");
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::errnoError(errno);
    if (rc == 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file: the child closed its standard output, normally by exiting,
    // before it had sent a whole line.
    if (n <= 0) return base::Error("exited before printing its port");
    line.append(buffer, static_cast<size_t>(n));
  }
  int port = 0;
  // "PORT 40123" yields 40123. Zero is refused as well, since it would mean that the server echoed
  // the requested 0 instead of the port it was bound to.
  if (std::sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
    return base::Error("unexpected first line " + line);
  }
  return port;
}

std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

// anonymous login: no PAM service and no system account to set up. The
// session runs as "daemon" (a Debian base account whose home exists):
// vsftpd refuses a chroot root that its user can write, so root is out.
std::string vsftpdConfig(const std::string& dir, const std::string& root, int port,
                         const CertFiles& cert) {
  // background=NO keeps vsftpd in the process that was spawned; if it detached, startFixedPort
  // would see its pid exit and count the attempt as failed. The "empty" folder must exist before
  // the start, and vsftpd_log_file must stay equal to the logPath_ set in startVsftpd. Protocol
  // logging works only with xferlog_std_format off.
  return lines({
      "listen=YES",
      "listen_ipv6=NO",
      "listen_address=127.0.0.1",
      "listen_port=" + std::to_string(port),
      "background=NO",
      "anonymous_enable=YES",
      "local_enable=NO",
      "write_enable=NO",
      "anon_root=" + root,
      "ftp_username=daemon",
      "no_anon_password=NO",
      "anon_world_readable_only=NO",
      "secure_chroot_dir=" + dir + "/empty",
      "ssl_enable=YES",
      "implicit_ssl=YES",
      "allow_anon_ssl=YES",
      "force_anon_logins_ssl=YES",
      "force_anon_data_ssl=YES",
      "require_ssl_reuse=YES",
      "ssl_tlsv1=NO",
      // vsftpd's own default list holds only 3DES, which OpenSSL 3 no
      // longer offers: TLS 1.2 would fail to negotiate.
      "ssl_ciphers=HIGH",
      "rsa_cert_file=" + cert.cert,
      "rsa_private_key_file=" + cert.key,
      "pasv_enable=YES",
      "pasv_address=127.0.0.1",
      "seccomp_sandbox=NO",
      "max_per_ip=0",
      "xferlog_enable=YES",
      "vsftpd_log_file=" + dir + "/protocol.log",
      "log_ftp_protocol=YES",
      "dual_log_enable=NO",
      "xferlog_std_format=NO",
  });
}

std::string proftpdConfig(const std::string& dir, int port, const CertFiles& cert, bool tls12Only) {
  return lines({
      "ServerName \"nozzlefetch test\"",
      "ServerType standalone",
      "DefaultServer on",
      "Port " + std::to_string(port),
      "DefaultAddress 127.0.0.1",
      "SocketBindTight on",
      "UseIPv6 off",
      "User root",
      "Group root",
      "Umask 022",
      "MaxInstances 64",
      "UseReverseDNS off",
      "WtmpLog off",
      "ScoreboardFile " + dir + "/scoreboard",
      "PidFile " + dir + "/proftpd.pid",
      "DelayTable " + dir + "/delay",
      // mod_delay pads USER/PASS replies against timing attacks; tests only lose time.
      "DelayEngine off",
      "AuthOrder mod_auth_file.c",
      "AuthUserFile " + dir + "/passwd",
      "AuthGroupFile " + dir + "/group",
      "RequireValidShell off",
      "RootLogin on",
      "DefaultRoot ~",
      "LoadModule mod_tls.c",
      "TLSEngine on",
      "TLSLog " + dir + "/tls.log",
      tls12Only ? "TLSProtocol TLSv1.2" : "TLSProtocol TLSv1.2 TLSv1.3",
      "TLSRequired on",
      "TLSOptions UseImplicitSSL",
      "TLSECCertificateFile " + cert.cert,
      "TLSECCertificateKeyFile " + cert.key,
      "TLSVerifyClient off",
      "LogFormat commands \"%m %J\"",
      "ExtendedLog " + dir + "/protocol.log ALL commands",
      "SystemLog " + dir + "/system.log",
  });
}

}  // namespace

/// Builds TestServer instances; a friend so the factories share one path.
class ServerStarter {
 public:
  // Makes a server object that has a folder and a certificate but no process yet: pid_ is still
  // -1, so dropping it after a later error stops nothing.
  static base::Result<std::unique_ptr<TestServer>> prepare(TestServer::Kind kind, std::string_view prefix,
                                                           const std::optional<CertFiles>& cert) {
    auto dir = TempDir::create(prefix);
    if (!dir.ok()) return base::Error::wrap("make server folder", dir.error());
    // Plain new, because the constructor is private: this friend class may call it,
    // std::make_unique may not.
    std::unique_ptr<TestServer> server(new TestServer());
    server->kind_ = kind;
    // Must come before any use of tempDir(), which dereferences dir_ without checking that it is
    // set.
    server->dir_.emplace(std::move(dir).value());
    if (cert) {
      server->cert_ = *cert;
    } else {
      auto made = makeSelfSignedCert(server->tempDir());
      if (!made.ok()) return made.error();
      server->cert_ = *made;
    }
    return server;
  }

  // Starts a server that picks its own port and prints "PORT <n>".
  static base::Status startPrintingPort(TestServer& server, const std::vector<std::string>& argv,
                                        const char* what) {
    auto child = spawnProcess(argv, stderrPath(server), true);
    if (!child.ok()) return base::Error::wrap(std::string("start ") + what, child.error());
    // Stored before the wait for the port, so that stop() has a process to end if no valid line
    // arrives.
    server.pid_ = child->pid;
    auto port = readPortLine(child->stdoutFd);
    // Closed on success and failure alike. The child's standard output serves just for the port
    // line; everything a test looks at later goes to files.
    close(child->stdoutFd);
    if (!port.ok()) {
      // Stopped first, so that the error output quoted below is read after the child has ended.
      server.stop();
      return base::Error(std::string(what) + " did not start: " + port.error().message() + ": " +
                         server.errorOutput());
    }
    server.port_ = *port;
    return {};
  }

  static std::string stderrPath(const TestServer& server) { return server.tempDir() + "/stderr.log"; }

  // Starts a server whose configuration names a fixed port, and waits until
  // it accepts connections.
  template <class WriteConfig>
  static base::Status startFixedPort(TestServer& server, std::vector<std::string> argv, WriteConfig writeConfig) {
    // Replaced by each failed attempt, so the caller gets the reason of the last one.
    base::Error last("not started");
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      // Failing to pick a port, write the configuration or spawn ends the whole start at once. A
      // new port is tried only when a server was launched but exited or did not listen in time.
      auto port = pickFreePort();
      if (!port.ok()) return port.error();
      // Written anew for each attempt and before the spawn: argv stays the same and names the
      // file, so the file's content is what carries the new port.
      if (auto status = writeConfig(*port); !status.ok()) return status;
      auto child = spawnProcess(argv, stderrPath(server), false);
      if (!child.ok()) return child.error();
      server.pid_ = child->pid;
      server.port_ = *port;
      auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
      // Checking that the process is alive lets a server that quits early, for instance because
      // its port was taken, lead to the next attempt at once instead of after the full timeout.
      while (processRunning(server.pid_) && std::chrono::steady_clock::now() < deadline) {
        if (listensOn(server.pid_, *port)) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Also reached when the child has already exited. Clearing pid_ afterwards keeps the
      // destructor from signalling a number that the system may have given to another process.
      stopProcess(server.pid_);
      server.pid_ = -1;
      last = base::Error(argv[0] + " did not start: " + server.errorOutput());
    }
    return last;
  }
};

// The host, user and password given to the script are also kept in the handle, so address(),
// user() and password() match what the server was told.
base::Result<std::unique_ptr<TestServer>> TestServer::startSimPrinter(const std::string& root,
                                                                      const SimPrinterOptions& options) {
  auto prepared = ServerStarter::prepare(Kind::SimPrinter, "nozzlefetch-simprinter", options.cert);
  if (!prepared.ok()) return prepared.error();
  auto server = std::move(prepared).value();
  server->host_ = options.host;
  server->user_ = options.user;
  server->password_ = options.password;
  server->logPath_ = server->tempDir() + "/commands.log";
  // "--port 0" leaves the choice to the script, which binds before it reports. No other process
  // can take the port in between, so this path needs no retries.
  std::vector<std::string> argv = {pythonInterpreter(), simPrinterScript(), "--root", root,
                                   "--host", options.host, "--port", "0",
                                   "--cert", server->cert_.cert, "--key", server->cert_.key,
                                   "--user", options.user, "--password", options.password,
                                   "--log", server->logPath_, "--exit-with-parent"};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (auto status = ServerStarter::startPrintingPort(*server, argv, "simulated printer"); !status.ok()) {
    return status.error();
  }
  return server;
}

base::Result<std::unique_ptr<TestServer>> TestServer::startVsftpd(const std::string& root,
                                                                  std::optional<CertFiles> cert) {
  std::string binary = vsftpdBinary();
  // Checked before anything is created, so that a missing binary gives a hint on how to get it.
  // access() does not search PATH: an override must be a path, not a bare command name.
  if (access(binary.c_str(), X_OK) != 0) {
    return base::Error("vsftpd not found at " + binary +
                       " (run scripts/deps, or set NOZZLEFETCH_VSFTPD)");
  }
  auto prepared = ServerStarter::prepare(Kind::Vsftpd, "nozzlefetch-vsftpd", cert);
  if (!prepared.ok()) return prepared.error();
  auto server = std::move(prepared).value();
  server->user_ = "anonymous";
  server->password_ = "nozzlefetch@example.org";
  server->logPath_ = server->tempDir() + "/protocol.log";
  const std::string dir = server->tempDir();
  // The session runs as "daemon" inside the chroot: it must be able to enter
  // the served folder, which a test's mkdtemp folder (0700) does not allow.
  struct stat info{};
  if (stat(root.c_str(), &info) != 0) return base::Error::wrap("served folder " + root, base::errnoError(errno));
  // Adds read and enter rights and keeps the bits already set: 0700 becomes 0755. This changes the
  // caller's own folder and is not undone by stop(); files and folders below it keep their modes.
  chmod(root.c_str(), (info.st_mode & 07777) | 0555);
  // vsftpd wants its chroot jail empty, root-owned and not writable by others.
  if (mkdir((dir + "/empty").c_str(), 0755) != 0) return base::errnoError(errno);
  // The callback may capture locals by reference because startFixedPort calls it only before it
  // returns.
  auto status = ServerStarter::startFixedPort(*server, {binary, dir + "/vsftpd.conf"}, [&](int port) {
    return server->dir_->write("vsftpd.conf", vsftpdConfig(dir, root, port, server->cert_));
  });
  if (!status.ok()) return base::Error::wrap("start vsftpd", status.error());
  return server;
}

// Writes the password and group files once, since they do not depend on the port; only
// proftpd.conf is written again for each attempt.
base::Result<std::unique_ptr<TestServer>> TestServer::startProftpd(const std::string& root,
                                                                   std::optional<CertFiles> cert,
                                                                   bool tls12Only) {
  auto prepared = ServerStarter::prepare(Kind::Proftpd, "nozzlefetch-proftpd", cert);
  if (!prepared.ok()) return prepared.error();
  auto server = std::move(prepared).value();
  server->user_ = "user";
  server->password_ = "12345678";
  server->logPath_ = server->tempDir() + "/protocol.log";
  const std::string dir = server->tempDir();
  std::string hash;
  // The command's output ends with a newline, which is trimmed below. Left in, it would split the
  // passwd record in two, as the hash is the second of its colon-separated fields.
  if (auto status = runCommand({"openssl", "passwd", "-6", server->password_}, &hash); !status.ok()) {
    return base::Error::wrap("hash password", status.error());
  }
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // uid 0 (with RootLogin on) reads whatever the test wrote, whatever its mode.
  if (auto status = server->dir_->write("passwd", server->user_ + ":" + hash + ":0:0::" + root + ":/bin/sh\n");
      !status.ok()) {
    return status.error();
  }
  // The file holds the password hash, so only its owner may read it.
  chmod((dir + "/passwd").c_str(), 0600);
  if (auto status = server->dir_->write("group", "root:x:0:\n"); !status.ok()) return status.error();
  // "-n" keeps proftpd in the foreground, so the spawned pid is the one that listens and that
  // stop() ends.
  auto status = ServerStarter::startFixedPort(
      *server, {"proftpd", "-n", "-q", "-c", dir + "/proftpd.conf"},
      [&](int port) { return server->dir_->write("proftpd.conf", proftpdConfig(dir, port, server->cert_, tls12Only)); });
  if (!status.ok()) return base::Error::wrap("start proftpd", status.error());
  return server;
}

// Follows the same route as startSimPrinter, with a binary in place of interpreter and script.
// Both programs take the same fixed switches, so a change to that set belongs in both lists.
base::Result<std::unique_ptr<TestServer>> TestServer::startEmbedded(const std::string& root,
                                                                    const EmbeddedOptions& options) {
  auto prepared = ServerStarter::prepare(Kind::Embedded, "nozzlefetch-embedded", options.cert);
  if (!prepared.ok()) return prepared.error();
  auto server = std::move(prepared).value();
  server->host_ = options.host;
  server->user_ = options.user;
  server->password_ = options.password;
  server->logPath_ = server->tempDir() + "/commands.log";
  std::vector<std::string> argv = {embeddedServerBinary(), "--root", root, "--host", options.host,
                                   "--port", "0", "--cert", server->cert_.cert, "--key", server->cert_.key,
                                   "--user", options.user, "--password", options.password,
                                   "--log", server->logPath_, "--exit-with-parent"};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (auto status = ServerStarter::startPrintingPort(*server, argv, "embedded server"); !status.ok()) {
    return status.error();
  }
  return server;
}

// The body runs before the members are destroyed, so the process is stopped while dir_ still
// exists.
TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // The guard covers a server that never started or was already stopped. To kill(), -1 and 0 mean
  // many processes, not none.
  if (pid_ > 0) stopProcess(pid_);
  pid_ = -1;
}

// A colon in the host marks it as IPv6: "::1" with port 2121 gives "[::1]:2121", where the
// brackets keep the port apart from the address.
std::string TestServer::address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::string TestServer::log() const { return readFile(logPath_); }

// Works on a snapshot of the log, and a last line still being written is returned as it stands.
// When a command may not have been logged yet, call waitForLog first.
std::vector<std::string> TestServer::commands() const {
  std::vector<std::string> out;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// Searches before looking at the clock, so a zero timeout still checks once. The whole log counts,
// including lines written before the call: a command sent twice is found at its first occurrence.
bool TestServer::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (log().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TestServer::errorOutput() const { return readFile(ServerStarter::stderrPath(*this)); }

std::string simPrinterScript() { return NOZZLEFETCH_SIMPRINTER_SCRIPT; }

std::string embeddedServerBinary() { return NOZZLEFETCH_EMBEDDED_FTPS; }

// An empty variable counts as unset. An override is returned unchecked, so a wrong path shows up
// when the server is started.
std::string pythonInterpreter() {
  const char* override = getenv("NOZZLEFETCH_PYTHON");
  if (override != nullptr && *override != '\0') return override;
  // The system interpreter starts in a fraction of the time a version
  // manager's shim takes.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string vsftpdBinary() {
  const char* override = getenv("NOZZLEFETCH_VSFTPD");
  return override != nullptr && *override != '\0' ? override : kDefaultVsftpd;
}

}  // namespace nozzlefetch::testservers
