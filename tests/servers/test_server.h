#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "servers/certificates.h"

namespace nozzlefetch::testservers {

/// Switches for the simulated printer.
struct SimPrinterOptions {
  /// "127.0.0.1" or "::1".
  std::string host = "127.0.0.1";
  std::string user = "user";
  std::string password = "12345678";
  /// Certificate to serve; a fresh self-signed one when absent.
  std::optional<CertFiles> cert;
  /// Further switches passed as they are, e.g. {"--reject-epsv"} or
  /// {"--fail-retr", "/a.txt"}; see `simprinter.py --help`.
  std::vector<std::string> args;
};

/// Switches for the embedded-TLS server (embedded_ftps): TLS 1.2 only, data
/// connections must resume the control connection's session.
struct EmbeddedOptions {
  std::string host = "127.0.0.1";
  std::string user = "user";
  std::string password = "12345678";
  std::optional<CertFiles> cert;
  /// Further switches, e.g. {"--record", "1024", "--no-close-notify"}; see
  /// `embedded_ftps --help`.
  std::vector<std::string> args;
};

/// An FTPS server with implicit TLS on loopback, started for one test and
/// stopped by its destructor. Owns its process (and that process's group,
/// which holds the per-connection children of the real servers) and a
/// temporary folder with the configuration, certificate and logs.
class TestServer {
 public:
  enum class Kind { SimPrinter, Vsftpd, Proftpd, Embedded };

  /// The simulated printer serving `root` (empty with "--tree FILE" in
  /// options.args); ready once it printed its port.
  static base::Result<std::unique_ptr<TestServer>> startSimPrinter(
      const std::string& root, const SimPrinterOptions& options = {});
  /// vsftpd serving `root` (LIST only, TLS session reuse required on data
  /// connections). Log in as user() / password(): vsftpd's anonymous user,
  /// so that neither PAM nor a system account is involved. It runs as
  /// "daemon": `root` is made world-readable, its files must be readable.
  static base::Result<std::unique_ptr<TestServer>> startVsftpd(
      const std::string& root, std::optional<CertFiles> cert = {});
  /// proftpd with mod_tls serving `root` (MLSD), user "user" from its own
  /// password file; `tls12Only`: TLS 1.2 alone, as an older build offers.
  static base::Result<std::unique_ptr<TestServer>> startProftpd(
      const std::string& root, std::optional<CertFiles> cert = {}, bool tls12Only = false);

  /// The embedded-TLS server serving `root` read-only (MLSD unless told
  /// otherwise); ready once it printed its port.
  static base::Result<std::unique_ptr<TestServer>> startEmbedded(const std::string& root,
                                                                 const EmbeddedOptions& options = {});

  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Kind kind() const { return kind_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  /// "host:port", or "[host]:port" for IPv6 — the form the client dials.
  std::string address() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const CertFiles& cert() const { return cert_; }
  /// The server's private folder: configuration, certificate, logs.
  const std::string& tempDir() const { return dir_->path(); }
  pid_t pid() const { return pid_; }

  /// The server's command log: one received command per line for the
  /// simulated printer (password masked as "PASS ****"); the protocol log of
  /// vsftpd and proftpd, in their own formats.
  const std::string& logPath() const { return logPath_; }
  std::string log() const;
  /// The received commands (simulated printer and embedded server), without log comments.
  std::vector<std::string> commands() const;
  /// Polls the log until it contains `needle`; false after `timeout`. For
  /// commands the client sends without waiting for a reply (QUIT).
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// What the server wrote on standard error (startup failures).
  std::string errorOutput() const;

  /// Stops the process: SIGTERM to its group, SIGKILL to whatever is left
  /// once it exited (or after 5 s); reaps it. Idempotent; the destructor
  /// calls it. Should the test process die first, the server gets SIGTERM.
  void stop();

 private:
  TestServer() = default;

  Kind kind_ = Kind::SimPrinter;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_;
  std::string password_;
  CertFiles cert_;
  std::optional<TempDir> dir_;
  std::string logPath_;
  pid_t pid_ = -1;

  friend class ServerStarter;
};

/// The simulated printer's script (set at build time).
std::string simPrinterScript();
/// The embedded-TLS server's binary (set at build time).
std::string embeddedServerBinary();
/// python3 for the scripts: $NOZZLEFETCH_PYTHON, else /usr/bin/python3 when
/// present, else python3 from PATH.
std::string pythonInterpreter();
/// vsftpd's binary: $NOZZLEFETCH_VSFTPD, else the project's unpacked copy.
std::string vsftpdBinary();

}  // namespace nozzlefetch::testservers
