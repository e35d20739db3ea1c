/*
 * Exercises the test FTPS servers from outside, through a Python client run as a child process.
 * Typically a test builds a folder tree, starts a server on it and calls probe, which turns a
 * login, a listing and an optional retrieval into one runCommand call. The checks then look for
 * substrings in the text the client printed, or in the server's own command log. Trees are
 * declared before the servers that read them, so destruction in reverse order ends the server
 * first. The last tests cover teardown and the certificates issued by the test CA.
 */
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "servers/certificates.h"
#include "servers/process.h"
#include "servers/test_server.h"

namespace nozzlefetch::testservers {
namespace {

using Start = base::Result<std::unique_ptr<TestServer>> (*)(const std::string& root);

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string, so a missing download shows up as a mismatch with the expected content, not
// as an error here.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Deterministic content, so the expected bytes can be rebuilt at the point of comparison. Since
// 131 is odd, any 256 consecutive values of i * 131 differ in their low byte; the i / 977 term
// shifts the sequence by one every 977 bytes, so it does not simply repeat every 256. For example,
// byte 2 is 262 & 0xff = 6, and byte 977 is 127988 & 0xff = 244 where the product alone would give
// 243.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

// A small nested tree: a 0-byte file, a text file, a binary file two folders down.
TempDir makeTree() {
  auto dir = TempDir::create("nozzlefetch-tree");
  // ASSERT macros return without a value, so a helper that returns a TempDir can only use EXPECT:
  // a failed write is reported, but the test goes on.
  EXPECT_TRUE(dir.ok());
  EXPECT_TRUE(dir->write("empty.bin", "").ok());
  EXPECT_TRUE(dir->write("hello.txt", "hello\n").ok());
  // 307207 bytes: large enough to be cut off or stalled midway, and not a round multiple of a
  // block size, so a lost tail is noticed.
  EXPECT_TRUE(dir->write("sub/nested/data.bin", pattern(300 * 1024 + 7)).ok());
  return std::move(dir).value();
}

// `output` is filled for failed runs too, since runCommand stores the text before it looks at the
// exit status; tests rely on this to match the server's error reply.
struct ProbeResult {
  bool ok = false;
  std::string output;
};

// Logs in with the python probe, lists `list`, retrieves `get` into `out`.
ProbeResult probe(const TestServer& server, const std::string& list, const std::string& get,
                  const std::string& out, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {pythonInterpreter(), NOZZLEFETCH_FTPS_PROBE, "--host", server.host(),
                                   "--port", std::to_string(server.port()), "--user", server.user(),
                                   "--password", server.password(), "--list", list};
  // An empty `get` makes this a listing-only run, and `out` is then ignored.
  if (!get.empty()) {
    argv.insert(argv.end(), {"--get", get, "--out", out});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  ProbeResult result;
  // runCommand merges standard error into the same pipe, so the client's error messages end up in
  // `output` as well.
  auto status = runCommand(argv, &result.output);
  result.ok = status.ok();
  return result;
}

struct ServerCase {
  const char* name;
  Start start;
};

// Lambdas without captures convert to the plain function pointer `Start`. They also hide the
// options argument that startSimPrinter and startEmbedded accept, so that the four starters share
// one signature and fit in one table.
Start simPrinter = [](const std::string& root) { return TestServer::startSimPrinter(root); };
Start vsftpd = [](const std::string& root) { return TestServer::startVsftpd(root); };
Start proftpd = [](const std::string& root) { return TestServer::startProftpd(root); };
Start embedded = [](const std::string& root) { return TestServer::startEmbedded(root); };

TEST(TestServers, EachServesListingAndFileOverImplicitTls) {
  TempDir tree = makeTree();
  // Downloads go to a folder apart from the served tree, so they cannot appear in a later server's
  // listing.
  auto scratch = TempDir::create();
  ASSERT_TRUE(scratch.ok());
  for (const ServerCase& c : {ServerCase{"simprinter", simPrinter}, ServerCase{"vsftpd", vsftpd},
                              ServerCase{"proftpd", proftpd}, ServerCase{"embedded", embedded}}) {
    // Names the server in failure messages; without it a failure in the loop would not tell which
    // of the four it came from.
    SCOPED_TRACE(c.name);
    auto server = c.start(tree.path());
    ASSERT_TRUE(server.ok()) << server.error().message();
    std::string out = scratch->join(std::string(c.name) + ".bin");

    ProbeResult root = probe(**server, "/", "/sub/nested/data.bin", out);
    // ASSERT leaves the whole test, so the servers after a failing one are not tried. The server's
    // own error output is added because the client's text alone may not explain a failed login.
    ASSERT_TRUE(root.ok) << root.output << (*server)->errorOutput();
    EXPECT_NE(root.output.find("hello.txt"), std::string::npos) << root.output;
    EXPECT_NE(root.output.find("empty.bin"), std::string::npos) << root.output;
    EXPECT_NE(root.output.find("sub"), std::string::npos) << root.output;
    // Compares every byte, which a check of the reported size would not do. It has to come before
    // the next probe, which retrieves into the same `out`.
    EXPECT_EQ(readAll(out), pattern(300 * 1024 + 7));

    ProbeResult nested = probe(**server, "/sub/nested", "/empty.bin", out);
    ASSERT_TRUE(nested.ok) << nested.output;
    EXPECT_NE(nested.output.find("data.bin"), std::string::npos) << nested.output;
    // A 0-byte file must count as a successful retrieval of zero bytes, not as a failed or missing
    // transfer.
    EXPECT_NE(nested.output.find("RETR 0"), std::string::npos) << nested.output;
  }
}

// Data connections resume the control connection's TLS session under TLS 1.2
// (session id) and 1.3 (ticket); vsftpd and proftpd by default, and the
// simulated printer with --require-reuse, refuse a data connection that does not.
TEST(TestServers, SessionReuseIsEnforcedWhereRequired) {
  TempDir tree = makeTree();
  SimPrinterOptions options;
  options.args = {"--require-reuse"};
  auto sim = TestServer::startSimPrinter(tree.path(), options);
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  auto vs = TestServer::startVsftpd(tree.path());
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  auto pro = TestServer::startProftpd(tree.path());
  ASSERT_TRUE(pro.ok()) << pro.error().message();
  // The pointers are borrowed; the results that own the three servers live until the end of the
  // test.
  for (const TestServer* server : {sim->get(), vs->get(), pro->get()}) {
    for (const char* version : {"TLSv1.2", "TLSv1.3"}) {
      SCOPED_TRACE(server->address() + " " + version);
      std::vector<std::string> tls;
      // There is no flag for TLS 1.3: the client is left to negotiate it, and the version in the
      // expected text below confirms that it did.
      if (std::string(version) == "TLSv1.2") tls.push_back("--tls12");
      ProbeResult resumed = probe(*server, "/", "/hello.txt", "/dev/null", tls);
      EXPECT_TRUE(resumed.ok) << resumed.output;
      EXPECT_NE(resumed.output.find(std::string("TLS ") + version + " resumed=True"), std::string::npos)
          << resumed.output;
      // Extends the same flags, so the TLS 1.2 round now passes --tls12 --no-reuse. The successful
      // run above comes first and shows that only the missing resumption can account for the
      // refusal.
      tls.push_back("--no-reuse");
      // Without a file to get, the listing alone already needs a data connection, which is what
      // must be refused.
      EXPECT_FALSE(probe(*server, "/", "", "", tls).ok);
    }
  }
}

// The embedded-TLS server speaks TLS 1.2 alone and refuses a data connection
// that does not resume the control connection's session (by session id, or
// by ticket with --tickets); it serves nothing outside its folder, and a
// client that breaks off or sends garbage costs it nothing.
TEST(EmbeddedServer, ResumptionRequiredAndConfinedToItsFolder) {
  TempDir tree = makeTree();
  auto outside = TempDir::create();
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(outside->write("secret.txt", "secret\n").ok());
  // Two ways out through links inside the served folder: one straight to a file, one to a
  // directory whose entries lie outside.
  ASSERT_EQ(::symlink(outside->join("secret.txt").c_str(), tree.join("away").c_str()), 0);
  ASSERT_EQ(::symlink(outside->path().c_str(), tree.join("away-dir").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"session id", {}}, Case{"ticket", {"--tickets"}}}) {
    SCOPED_TRACE(c.name);
    EmbeddedOptions options;
    options.args = c.args;
    auto server = TestServer::startEmbedded(tree.path(), options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    ProbeResult resumed = probe(**server, "/", "/hello.txt", "/dev/null");
    EXPECT_TRUE(resumed.ok) << resumed.output;
    EXPECT_NE(resumed.output.find("TLS TLSv1.2 resumed=True"), std::string::npos) << resumed.output;
    EXPECT_FALSE(probe(**server, "/", "", "", {"--no-reuse"}).ok);
    // The ticket round checks resumption only; the confinement and abuse checks below run once,
    // with the default arguments.
    if (!c.args.empty()) continue;
    for (const char* path : {"/../../../etc/passwd", "/away", "/away-dir/secret.txt"}) {
      SCOPED_TRACE(path);
      ProbeResult refused = probe(**server, "/", path, "/dev/null");
      EXPECT_FALSE(refused.ok) << refused.output;
      // Demands the server's explicit 550 reply; a crash or a timeout would also make the probe
      // fail, but must not pass for a refusal.
      EXPECT_NE(refused.output.find("550"), std::string::npos) << refused.output;
    }
    ProbeResult escaped = probe(**server, "/../..", "", "");
    EXPECT_TRUE(escaped.ok) << escaped.output;
    // Climbing above the root is not an error for a listing: "/../.." ends at the root again, so
    // the tree's own hello.txt shows up.
    EXPECT_NE(escaped.output.find("hello.txt"), std::string::npos) << escaped.output;
    EXPECT_FALSE(probe(**server, "/away-dir", "", "").ok);
    // Garbage, an overlong line and a client gone mid-handshake: the
    // server still serves the next client.
    const char* abuse = R"(
import socket, ssl, sys
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def tls():
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    s.recv(100)
    return s
s = tls(); s.sendall(b"\x00\xffGARBAGE\r\nRETR /hello.txt\r\nEPSV\r\nRETR\r\n"); s.recv(1000); s.close()
s = tls(); s.sendall(b"x" * 9000); s.recv(1000); s.close()
s = tls(); s.sendall(b"USER user\r\nPASS 12345678\r\nEPSV\r\nRETR /sub/nested/data.bin\r\n"); s.recv(1000); s.close()
s = socket.create_connection(("127.0.0.1", port)); s.sendall(b"\x16\x03\x01\x00\x05x"); s.close()
s = socket.create_connection(("127.0.0.1", port)); s.close()
)";
    std::string output;
    // With -c, Python puts the port in sys.argv[1]. An exception in the script, such as the
    // 10-second socket timeout when the server hangs, gives a non-zero exit status and fails this
    // check.
    EXPECT_TRUE(runCommand({pythonInterpreter(), "-c", abuse, std::to_string((*server)->port())}, &output).ok())
        << output;
    EXPECT_TRUE(probe(**server, "/sub", "", "").ok);
  }
  // The counterpart of the --no-reuse refusal above: the same client succeeds once the server
  // stops requiring resumption, so the client flag itself is not what breaks the transfer.
  EmbeddedOptions relaxed;
  relaxed.args = {"--no-require-reuse"};
  auto server = TestServer::startEmbedded(tree.path(), relaxed);
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_TRUE(probe(**server, "/", "", "", {"--no-reuse"}).ok);
}

// Each switch as a plain client meets it: the failing reply, or what it
// changes in the listing, the retrieved size or the commands sent.
TEST(SimPrinter, FaultSwitches) {
  // One server run per case. `ok` is the probe's expected outcome, and `output` must appear
  // whether the probe succeeds or fails; `logged` is checked only when set.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string list;
    std::string get;
    bool ok;
    std::string output;       // expected in the probe's output
    std::string logged = "";  // expected in the command log
  };
  // Sizes follow from hello.txt holding 6 bytes: --short with 2 reports RETR 4, --extra with 3
  // reports RETR 9. In the rejected EPSV case the log shows one EPSV, then PASV for the listing
  // and PASV again for the file: the client does not retry EPSV after the refusal.
  const std::vector<Case> cases = {
      {"defaults list MLSD", {}, "/", "/hello.txt", true, "type=file;size=6;", "MLSD /"},
      {"refused login", {"--refuse-login"}, "/", "", false, "530 Login incorrect."},
      {"no FEAT means LIST", {"--no-feat"}, "/", "", true, "total ", "LIST /"},
      {"MLST not listed means LIST", {"--features", "PRET,UTF8"}, "/", "", true, "hello.txt", "LIST /"},
      {"EPSV rejected", {"--reject-epsv"}, "/", "/hello.txt", true, "RETR 6", "EPSV\nPASV\nMLSD /\nPASV\n"},
      {"listing fails", {"--fail-list", "/sub"}, "/sub", "", false, "550 Failed to open directory."},
      {"retrieval fails", {"--fail-retr", "hello.txt"}, "/", "/hello.txt", false, "550 Failed to open file."},
      {"dropped mid-file", {"--drop-data", "/sub/nested/data.bin:1000"}, "/", "/sub/nested/data.bin", false,
       "426 Connection closed"},
      {"cut-off record", {"--truncate-record", "/hello.txt:2"}, "/", "/hello.txt", false, "426 Connection closed"},
      {"fewer bytes", {"--short", "/hello.txt:2"}, "/", "/hello.txt", true, "RETR 4"},
      {"more bytes", {"--extra", "/hello.txt:3"}, "/", "/hello.txt", true, "RETR 9"},
      {"no close_notify", {"--no-close-notify"}, "/", "/hello.txt", true, "RETR 6"},
      {"stalled reply", {"--stall-reply", "FEAT"}, "/", "", false, "timed out"},
      {"stalled data", {"--stall-after", "100"}, "/", "/sub/nested/data.bin", false, "timed out"},
  };
  TempDir tree = makeTree();
  auto scratch = TempDir::create();
  ASSERT_TRUE(scratch.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPrinterOptions options;
    options.args = c.args;
    // A fresh server for each case keeps faults from mixing and leaves only this case's commands
    // in the log.
    auto server = TestServer::startSimPrinter(tree.path(), options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    // The short client timeout lets the two stalled cases end with "timed out" instead of hanging.
    // The "out" file is overwritten from case to case, as its content is not compared.
    ProbeResult result = probe(**server, c.list, c.get, scratch->join("out"), {"--timeout", "1"});
    EXPECT_EQ(result.ok, c.ok) << result.output;
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    if (!c.logged.empty()) {
      EXPECT_NE((*server)->log().find(c.logged), std::string::npos) << (*server)->log();
    }
  }
}

TEST(SimPrinter, ServesIpv6AndLogsCommandsWithPasswordMasked) {
  TempDir tree = makeTree();
  SimPrinterOptions options;
  options.host = "::1";
  auto server = TestServer::startSimPrinter(tree.path(), options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ((*server)->address(), "[::1]:" + std::to_string((*server)->port()));
  ProbeResult result = probe(**server, "/", "", "");
  ASSERT_TRUE(result.ok) << result.output;
  // The server is a separate process, so its log may lag behind the client's exit. Waiting for the
  // last command makes the reads below complete.
  ASSERT_TRUE((*server)->waitForLog("QUIT"));
  std::vector<std::string> commands = (*server)->commands();
  EXPECT_EQ(commands.front(), "USER user");
  EXPECT_EQ(commands.at(1), "PASS ****");
  // Searches the raw log as well, since the masked entry in commands() would not rule out a copy
  // elsewhere.
  EXPECT_EQ((*server)->log().find("12345678"), std::string::npos);
}

TEST(SimPrinter, HostilePresetInjectsListingLines) {
  TempDir tree = makeTree();
  SimPrinterOptions options;
  // An empty feature list makes the client fall back to LIST, whose lines end with the name; the
  // patterns below depend on that. The extra entry gives folder, type, size and name, and the
  // space in the name must survive.
  options.args = {"--hostile", "--features", "", "--extra-entry", "/sub|file|5|sp ace"};
  auto server = TestServer::startSimPrinter(tree.path(), options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  ProbeResult root = probe(**server, "/", "", "");
  ASSERT_TRUE(root.ok) << root.output;
  for (const char* line : {" ../up\n", " a/b\n", " a\\b\n", " /abs\n", " esc\x1b[31mred\x1b[0m\n",
                           " hostile-link -> /etc/passwd\n"}) {
    // Leading space and trailing newline pin the whole name at the end of its line, so " /abs"
    // cannot match inside a longer name. The message quotes the pattern because some hold escape
    // characters.
    EXPECT_NE(root.output.find(line), std::string::npos) << base::quote(line);
  }
  EXPECT_NE(root.output.find(std::string(300, 'n')), std::string::npos);
  ProbeResult sub = probe(**server, "/sub", "", "");
  EXPECT_NE(sub.output.find("            5 "), std::string::npos) << sub.output;
  EXPECT_NE(sub.output.find(" sp ace\n"), std::string::npos) << sub.output;
}

TEST(SimPrinter, ServesADescribedTree) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.ok());
  // In the description a string is a file's content, a number is the size of a generated file, and
  // an object with "@link" is a symbolic link.
  ASSERT_TRUE(dir->write("tree.json", R"({"a.txt": "hi", "sub": {"big.bin": 100000, "l": {"@link": "../a.txt"}}})")
                  .ok());
  SimPrinterOptions options;
  options.args = {"--tree", dir->join("tree.json"), "--features", ""};
  // The root is empty because the files come from tree.json, not from a folder on disk.
  auto server = TestServer::startSimPrinter("", options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  ProbeResult result = probe(**server, "/sub", "/sub/big.bin", dir->join("out"));
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_NE(result.output.find(" l -> ../a.txt\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("RETR 100000"), std::string::npos) << result.output;
}

TEST(TestServer, StopEndsTheProcessAndRemovesItsFolder) {
  TempDir tree = makeTree();
  auto server = TestServer::startSimPrinter(tree.path());
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Both values are copied first, as the server object is gone after the reset.
  pid_t pid = (*server)->pid();
  std::string dir = (*server)->tempDir();
  EXPECT_TRUE(processRunning(pid));
  // The arrow reaches the unique_ptr inside the result, so this destroys the TestServer itself.
  server->reset();
  // Signal 0 delivers nothing and only tests whether the PID exists. A zombie would still be
  // found, so a failure here shows that the child was reaped, not merely killed.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(TestCA, IssuesCertificatesForTheRequestedNames) {
  auto ca = TestCA::create();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto cert = (*ca)->issue("printer", "IP:127.0.0.1,DNS:printer.test");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  std::string output;
  // The openssl tool serves as an independent judge of the chain and of the address entry; its
  // exit status decides the result.
  EXPECT_TRUE(runCommand({"openssl", "verify", "-CAfile", (*ca)->caCert(), "-verify_ip", "127.0.0.1", cert->cert},
                         &output)
                  .ok())
      << output;
  EXPECT_TRUE(runCommand({"openssl", "verify", "-CAfile", (*ca)->caCert(), "-verify_hostname", "printer.test",
                          cert->cert},
                         &output)
                  .ok())
      << output;
  // An address that was not requested must be rejected, which also shows that the successful
  // checks above really compare names.
  EXPECT_FALSE(runCommand({"openssl", "verify", "-CAfile", (*ca)->caCert(), "-verify_ip", "127.0.0.2", cert->cert},
                          &output)
                   .ok());
}

}  // namespace
}  // namespace nozzlefetch::testservers
