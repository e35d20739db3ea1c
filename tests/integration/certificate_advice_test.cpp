// A first run against a printer whose certificate is not trusted: the error
// says what to do, and doing it (saving the certificate with the command the
// message shows and trusting it) makes the next run work.
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servers/certificates.h"
#include "servers/test_server.h"
#include "tool_process.h"
#include "tree.h"

namespace nozzlefetch::integration {
namespace {

using testservers::SimPrinterOptions;
using testservers::TempDir;
using testservers::TestServer;

// Sets SSL_CERT_FILE for the programs started while it lives.
class TrustedFile {
 public:
  explicit TrustedFile(const std::string& path) {
    // The old value is copied before setenv runs, because changing the environment may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TrustedFile() {
    // An absent variable is removed again rather than set to "", so a variable that was present
    // but empty is also restored as it was.
    if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }
  // A copy would restore the environment a second time when it is destroyed.
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> argsFor(const TestServer& server, const std::string& ip,
                                 const std::string& out) {
  return {"--user", server.user(), "--pw", server.password(), "--ip", ip, "--port",
          std::to_string(server.port()), "--notui", "--out", out};
}

TEST(CertificateAdvice, UntrustedCertificateShowsHowToTrustIt) {
  auto served = TempDir::create("nf-served");
  auto local = TempDir::create("nf-local");
  ASSERT_TRUE(served.ok() && local.ok());
  putFile(served->path() + "/a.gcode", "G28\n");
  // A self-signed certificate that names 127.0.0.1, as a printer's names its
  // own address at best.
  auto server = TestServer::startSimPrinter(served->path(), {});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string address = "127.0.0.1:" + std::to_string((*server)->port());

  // An empty trust store stands for a system that knows nothing of the printer.
  ASSERT_TRUE(local->write("empty.pem", "").ok());
  // Declared outside the block because the command must outlive the first run, while the empty
  // trust store must be gone before the second.
  std::string saveCommand;
  {
    TrustedFile none(local->join("empty.pem"));
    ToolRun run = runTool(argsFor(**server, "127.0.0.1", local->join("out")));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("FTPS connection failed: tls handshake: certificate verify failed "
                           "(self-signed certificate); to trust the printer's own certificate"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("SSL_CERT_FILE=printer.pem"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--insecure-skip-verify"), std::string::npos) << run.err;
    std::smatch match;
    // Captures from "openssl s_client" up to the next double quote. The assertion stops the test
    // on no match, since everything below runs the captured text.
    ASSERT_TRUE(std::regex_search(run.err, match, std::regex("\"(openssl s_client [^\"]*)\"")))
        << run.err;
    // The match only points into run.err, which ends with this block, so the text is copied out.
    saveCommand = match[1];
    // The space after the port makes the match exact: without it, port 4123 would also be found in
    // 41234.
    EXPECT_NE(saveCommand.find("-connect " + address + " "), std::string::npos) << saveCommand;
  }

  // Follow the advice literally.
  const std::string shell =
      "cd '" + local->path() + "' && { " + saveCommand + "; } 2>/dev/null";
  // The cd makes the relative name printer.pem land in the temporary directory, and the braces
  // keep the whole command behind the cd, so nothing is run if that fails.
  ASSERT_EQ(std::system(shell.c_str()), 0) << shell;
  ASSERT_NE(readFile(local->join("printer.pem")).find("BEGIN CERTIFICATE"), std::string::npos);
  TrustedFile trusted(local->join("printer.pem"));
  ToolRun run = runTool(argsFor(**server, "127.0.0.1", local->join("out")));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readFile(local->join("out/a.gcode")), "G28\n");
}

TEST(CertificateAdvice, CertificateForAnotherNameSaysSo) {
  auto served = TempDir::create("nf-served");
  auto local = TempDir::create("nf-local");
  ASSERT_TRUE(served.ok() && local.ok());
  auto ca = testservers::TestCA::create();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto cert = (*ca)->issue("elsewhere", "IP:127.0.0.2,DNS:printer.test");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  SimPrinterOptions options;
  options.cert = *cert;
  auto server = TestServer::startSimPrinter(served->path(), options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  // With the issuing CA trusted the chain verifies, which leaves the name as the only reason to
  // refuse the certificate.
  TrustedFile trusted((*ca)->caCert());

  struct Case {
    const char* ip;
    const char* reason;
  };
  // An address is compared with the IP entries and a name with the DNS entries, hence the two
  // different reasons.
  for (const Case c : {Case{"127.0.0.1", "(IP address mismatch)"},
                       Case{"localhost", "(hostname mismatch)"}}) {
    SCOPED_TRACE(c.ip);
    ToolRun run = runTool(argsFor(**server, c.ip, local->join("out")));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(std::string(c.reason) +
                           "; the certificate does not name the --ip value: connect by a name "
                           "it lists"),
              std::string::npos)
        << run.err;
    // Saving and trusting the certificate would not change the names it lists, so the command must
    // not be offered here.
    EXPECT_EQ(run.err.find("s_client"), std::string::npos) << run.err;
  }
}

TEST(CertificateAdvice, OtherConnectFailuresCarryNoAdvice) {
  auto local = TempDir::create("nf-local");
  ASSERT_TRUE(local.ok());
  // Nothing listens on port 1 of loopback.
  ToolRun run = runTool({"--user", "u", "--pw", "p", "--ip", "127.0.0.1", "--port", "1",
                         "--notui", "--out", local->join("out")});
  EXPECT_EQ(run.exitCode, 1);
  // Shows that the run failed at the connection and not earlier, for example on its arguments;
  // otherwise the missing advice checked next would prove nothing.
  EXPECT_NE(run.err.find("FTPS connection failed: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("insecure-skip-verify"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace nozzlefetch::integration
