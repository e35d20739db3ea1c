#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "ftp/client.h"
#include "ftp/client_internal.h"
#include "ftp/errors.h"
#include "servers/certificates.h"
#include "servers/test_server.h"

namespace nozzlefetch::ftp {
namespace {

using testservers::SimPrinterOptions;
using testservers::TempDir;
using testservers::TestServer;
using namespace std::chrono_literals;

constexpr uint64_t kLargeSize = 101 * 1024 * 1024 + 13;

std::string pattern(std::size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed | 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Local content of the served tree, by remote path.
struct Tree {
  TempDir dir;
  std::map<std::string, std::string> small_files;
};

Tree makeTree(bool with_large) {
  auto dir = TempDir::create("nozzlefetch-ftp-tree");
  EXPECT_TRUE(dir.ok());
  Tree tree{std::move(dir).value(), {}};
  tree.small_files = {
      {"/empty.bin", ""},
      {"/hello.txt", "hello\n"},
      {"/name with spaces.txt", "spaces"},
      {"/sub/a.bin", pattern(70000, 1)},
      {"/sub/nested/deep.bin", pattern(300 * 1024 + 7, 2)},
      {"/sub/nested/deeper/one.txt", "1"},
  };
  for (const auto& [path, content] : tree.small_files) {
    EXPECT_TRUE(tree.dir.write(path.substr(1), content).ok());
  }
  if (with_large) {
    std::ofstream out(tree.dir.join("large.bin"), std::ios::binary);
    const std::string block = pattern(1 << 20, 3);
    for (uint64_t written = 0; written < kLargeSize;) {
      const uint64_t n = std::min<uint64_t>(block.size(), kLargeSize - written);
      out.write(block.data(), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  return tree;
}

base::Result<std::unique_ptr<Connection>> dial(const TestServer& server,
                                               std::chrono::nanoseconds timeout = 10s,
                                               bool insecure = true) {
  return Dial(server.address(), TlsSettings{server.host(), insecure}, timeout);
}

std::unique_ptr<Connection> login(const TestServer& server, std::chrono::nanoseconds timeout = 10s) {
  auto conn = dial(server, timeout);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  if (!conn.ok()) return nullptr;
  base::Status status = (*conn)->Login(server.user(), server.password());
  EXPECT_TRUE(status.ok()) << status.error().message();
  if (!status.ok()) return nullptr;
  return std::move(*conn);
}

// Reads a whole remote file and closes the stream.
base::Result<std::string> fetch(Connection& conn, const std::string& path) {
  auto stream = conn.Retr(path);
  if (!stream.ok()) return stream.error();
  std::string out;
  std::vector<char> buffer(32 * 1024);
  while (true) {
    auto n = (*stream)->read(buffer);
    if (!n.ok()) {
      (void)(*stream)->close();
      return n.error();
    }
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  if (base::Status status = (*stream)->close(); !status.ok()) return status.error();
  return out;
}

// Streams a remote file against a local one; true when identical.
bool sameAsLocal(Connection& conn, const std::string& remote, const std::string& local) {
  auto stream = conn.Retr(remote);
  EXPECT_TRUE(stream.ok()) << stream.error().message();
  if (!stream.ok()) return false;
  std::ifstream in(local, std::ios::binary);
  std::vector<char> buffer(32 * 1024);
  std::vector<char> expected(buffer.size());
  bool same = true;
  while (same) {
    auto n = (*stream)->read(buffer);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return false;
    if (*n == 0) {
      same = in.peek() == std::char_traits<char>::eof();
      break;
    }
    in.read(expected.data(), static_cast<std::streamsize>(*n));
    same = in.gcount() == static_cast<std::streamsize>(*n) &&
           std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n), expected.begin());
  }
  base::Status closed = (*stream)->close();
  EXPECT_TRUE(closed.ok()) << closed.error().message();
  return same && closed.ok();
}

// Every entry below `dir`, by path, as the engine's walk would find them.
void walk(Connection& conn, const std::string& dir, std::map<std::string, Entry>& out) {
  auto entries = conn.List(dir);
  ASSERT_TRUE(entries.ok()) << dir << ": " << entries.error().message();
  for (const Entry& entry : entries->Entries) {
    if (entry.Name == "." || entry.Name == ".." || entry.Name.empty()) continue;
    const std::string path = (dir == "/" ? "" : dir) + "/" + entry.Name;
    out[path] = entry;
    if (entry.Kind == EntryKind::Folder) walk(conn, path, out);
  }
}

using Starter = std::function<base::Result<std::unique_ptr<TestServer>>(const std::string&)>;

struct ServerCase {
  const char* name;
  Starter start;
  // Holds its FIN until our close_notify on TLS 1.3, or speaks TLS 1.2: the
  // next passive command (and on TLS 1.3 ours) can go early.
  bool earlyClose;
};

const ServerCase kServers[] = {
    {"simprinter", [](const std::string& root) { return TestServer::startSimPrinter(root); }, true},
    {"simprinter, TLS 1.2",
     [](const std::string& root) {
       SimPrinterOptions options;
       options.args = {"--tls-max", "1.2"};
       return TestServer::startSimPrinter(root, options);
     },
     true},
    {"vsftpd (session reuse required)", [](const std::string& root) { return TestServer::startVsftpd(root); },
     true},
    // Closes right after its close_notify, without reading ours.
    {"proftpd", [](const std::string& root) { return TestServer::startProftpd(root); }, false},
    // Answers a passive command that comes during the data at once, before
    // the final reply: it then goes after the data, pipelining stays on.
    {"proftpd, TLS 1.2",
     [](const std::string& root) { return TestServer::startProftpd(root, std::nullopt, true); }, true},
    // TLS 1.2 only, session reuse required, 4 KiB records.
    {"embedded TLS",
     [](const std::string& root) {
       testservers::EmbeddedOptions options;
       options.args = {"--record", "4096"};
       return TestServer::startEmbedded(root, options);
     },
     true},
};

TEST(Client, ListsAndRetrievesTreeFromEveryServer) {
  Tree tree = makeTree(true);
  for (const ServerCase& c : kServers) {
    SCOPED_TRACE(c.name);
    auto server = c.start(tree.dir.path());
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto conn = login(**server);
    ASSERT_TRUE(conn);

    // Each of these servers reads a command that arrives early.
    EXPECT_TRUE(pipeliningOn(*conn));
    std::map<std::string, Entry> found;
    walk(*conn, "/", found);
    for (const auto& [path, content] : tree.small_files) {
      SCOPED_TRACE(path);
      ASSERT_EQ(found.count(path), 1u);
      EXPECT_EQ(found[path].Kind, EntryKind::File);
      EXPECT_EQ(found[path].Size, content.size());
      auto got = fetch(*conn, path);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == content);
    }
    EXPECT_EQ(earlyCloseOn(*conn), c.earlyClose);
    EXPECT_EQ(found["/sub/nested"].Kind, EntryKind::Folder);
    ASSERT_EQ(found.count("/large.bin"), 1u);
    EXPECT_EQ(found["/large.bin"].Size, kLargeSize);
    EXPECT_TRUE(sameAsLocal(*conn, "/large.bin", tree.dir.join("large.bin")));
    // The connection is still in step after a large transfer, and nothing
    // sent ahead went wrong.
    EXPECT_TRUE(conn->List("/sub").ok());
    EXPECT_TRUE(pipeliningOn(*conn));
    EXPECT_TRUE(conn->Quit().ok());
  }
}

// One certificate for every simulated printer of these tests: making one
// per server is an openssl run per start.
const std::optional<testservers::CertFiles>& sharedCert() {
  static const std::optional<TempDir> dir = [] {
    auto made = TempDir::create("nozzlefetch-ftp-cert");
    return made.ok() ? std::optional<TempDir>(std::move(made).value()) : std::nullopt;
  }();
  static const std::optional<testservers::CertFiles> cert = [] {
    if (!dir) return std::optional<testservers::CertFiles>();
    auto made = testservers::makeSelfSignedCert(dir->path());
    return made.ok() ? std::optional(*made) : std::nullopt;
  }();
  return cert;
}

std::unique_ptr<TestServer> startPrinter(const std::string& root, std::vector<std::string> args,
                                         std::string host = "127.0.0.1") {
  SimPrinterOptions options;
  options.cert = sharedCert();
  options.host = std::move(host);
  options.args = std::move(args);
  auto server = TestServer::startSimPrinter(root, options);
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

TEST(Client, SendsExactlyTheExpectedConversation) {
  Tree tree = makeTree(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no features: LIST, EPSV, each sent ahead of the previous final reply after the probe",
       {"--features", ""},
       {"USER user", "PASS ****", "FEAT", "TYPE I", "PBSZ 0", "PROT P", "NOOP", "PWD", "EPSV", "LIST /sub",
        "EPSV", "RETR /hello.txt", "EPSV", "QUIT"}},
      {"MLST, PRET and UTF8 listed",
       {"--features", "MLST,PRET,UTF8"},
       {"USER user", "PASS ****", "FEAT", "TYPE I", "OPTS UTF8 ON", "PBSZ 0", "PROT P", "PRET MLSD /sub",
        "EPSV", "MLSD /sub", "PRET RETR /hello.txt", "EPSV", "RETR /hello.txt", "QUIT"}},
      {"EPSV refused once, then PASV for good (its host numbers ignored)",
       {"--reject-epsv", "--pasv-host", "10.255.255.1", "--features", ""},
       {"USER user", "PASS ****", "FEAT", "TYPE I", "PBSZ 0", "PROT P", "NOOP", "PWD", "EPSV", "PASV",
        "LIST /sub", "PASV", "RETR /hello.txt", "PASV", "QUIT"}},
      {"FEAT answered with 502", {"--no-feat"}, {}},
      {"TLS 1.2 with session reuse required", {"--tls-max", "1.2", "--require-reuse"}, {}},
      {"TLS 1.3 with session reuse required", {"--tls-min", "1.3", "--require-reuse"}, {}},
      {"no close_notify on data connections", {"--no-close-notify"}, {}},
      // A data connection that ends without close_notify must not spoil the
      // session that the next one resumes.
      {"TLS 1.2, session reuse required, no close_notify",
       {"--tls-max", "1.2", "--require-reuse", "--no-close-notify"}, {}},
      {"login with USER alone", {"--no-password"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startPrinter(tree.dir.path(), c.args);
    ASSERT_TRUE(server);
    auto conn = login(*server);
    ASSERT_TRUE(conn);
    auto entries = conn->List("/sub");
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    const auto named = std::count_if(entries->Entries.begin(), entries->Entries.end(),
                                     [](const Entry& e) { return e.Name != "." && e.Name != ".."; });
    EXPECT_EQ(named, 2);
    const bool closeNotify =
        std::find(c.args.begin(), c.args.end(), "--no-close-notify") == c.args.end();
    EXPECT_EQ(entries->CloseNotify, closeNotify);
    auto got = fetch(*conn, "/hello.txt");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "hello\n");
    EXPECT_TRUE(conn->Quit().ok());
    ASSERT_TRUE(server->waitForLog("QUIT"));
    if (!c.expected.empty()) {
      EXPECT_EQ(server->commands(), c.expected);
    }
  }
}

// Every file of the tree fetched, in walk order, compared with the served copy.
void expectWholeTreeIdentical(Connection& conn, const Tree& tree) {
  std::map<std::string, Entry> found;
  walk(conn, "/", found);
  for (const auto& [path, content] : tree.small_files) {
    SCOPED_TRACE(path);
    ASSERT_EQ(found.count(path), 1u);
    auto got = fetch(conn, path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == content);
  }
}

// The next passive command goes out before the previous transfer's final
// reply only where the server reads early commands; a server that drops or
// refuses one turns it off, and nothing fails because of it. So too when it
// goes with our early close_notify, while the data still flows.
TEST(Client, PipelinesPassiveCommandsOnlyWhereTheServerKeepsUp) {
  Tree tree = makeTree(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool after_login;  // pipelining on after the probe
    bool after_pass;   // ... and after the whole tree
    const char* logged;  // in the server's log
    // One file first: the server holds its FIN for our close_notify, so
    // ours goes early from then on, with the passive command during the data.
    bool early_close = false;
  };
  // The final delay makes sure the command sent ahead arrives before the 226.
  const Case cases[] = {
      {"reads early commands", {"--final-delay", "20"}, true, true, "# early: EPSV"},
      {"drops every early command: the probe fails", {"--drop-early", "ALL", "--final-delay", "20"}, false,
       false, "# dropped early: PWD"},
      {"drops an early EPSV only: off at the first one", {"--drop-early", "EPSV", "--final-delay", "20"}, true,
       false, "# dropped early: EPSV"},
      {"refuses an early EPSV: off at the first one", {"--refuse-early", "EPSV", "--final-delay", "20"}, true,
       false, "# early: EPSV"},
      {"answers an early EPSV before the 226: off at the first one", {"--early-first", "--final-delay", "20"},
       true, false, "# answered first: EPSV"},
      {"refuses an early EPSV before the 226: off at the first one, no file fails",
       {"--early-first", "--refuse-early", "EPSV", "--final-delay", "20"}, true, false, "# answered first: EPSV"},
      {"closes the listener an early EPSV announced: off at the first one",
       {"--close-early-listener", "--final-delay", "20"}, true, false, "# closed early listener"},
      {"answers the probe's PWD twice: off, the extra reply never taken for another",
       {"--repeat-reply", "PWD", "--final-delay", "20"}, false, false, "PWD"},
      // Well past the probe's wait of 1 s; TYPE's own reply must still be read.
      {"answers the probe's PWD late: off, the replies still paired",
       {"--delay-reply", "PWD:2500", "--final-delay", "20"}, false, false, "PWD"},
      {"PASV after a refused EPSV, sent ahead too", {"--reject-epsv", "--final-delay", "20"}, true, true,
       "# early: PASV"},
      {"PRET listed: nothing sent ahead", {"--features", "MLST,PRET"}, false, false, "PRET RETR"},
      {"early close: reads the command during the data after the final reply", {"--final-delay", "20"}, true,
       true, "# early: EPSV", true},
      {"early close: answers it before the final reply", {"--early-first", "--final-delay", "20"}, true, false,
       "# answered first: EPSV", true},
      {"early close: refuses it before the final reply",
       {"--early-first", "--refuse-early", "EPSV", "--final-delay", "20"}, true, false, "# answered first: EPSV",
       true},
      {"early close: closes the listener it announced", {"--close-early-listener", "--final-delay", "20"}, true,
       false, "# closed early listener", true},
      // TLS 1.2: our close_notify waits for the end of the data, the passive
      // command goes early all the same.
      {"TLS 1.2 early: reads the command during the data after the final reply",
       {"--tls-max", "1.2", "--final-delay", "20"}, true, true, "# early: EPSV", true},
      {"TLS 1.2 early: answers it before the final reply",
       {"--tls-max", "1.2", "--early-first", "--final-delay", "20"}, true, false, "# answered first: EPSV", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startPrinter(tree.dir.path(), c.args);
    ASSERT_TRUE(server);
    auto conn = login(*server);
    ASSERT_TRUE(conn);
    EXPECT_EQ(pipeliningOn(*conn), c.after_login);
    if (c.early_close) {
      auto first = fetch(*conn, "/hello.txt");
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_TRUE(earlyCloseOn(*conn));
    }
    expectWholeTreeIdentical(*conn, tree);
    if (c.early_close) {
      EXPECT_TRUE(earlyCloseOn(*conn));
    }
    EXPECT_EQ(pipeliningOn(*conn), c.after_pass);
    EXPECT_TRUE(conn->Quit().ok());
    ASSERT_TRUE(server->waitForLog("QUIT"));
    EXPECT_NE(server->log().find(c.logged), std::string::npos) << server->log();
  }
}

// A retrieval that fails after our close_notify (under TLS 1.2 the passive
// command alone) went early turns it off and earns its file one more try,
// unless the connection broke (the retry could only fail, and its error would
// hide the first) or the retrieval failed before any data connection (what
// went early played no part).
TEST(Client, EarlyCloseOffersOneMoreTryOnlyWhereItMayHaveSpoiltTheFile) {
  Tree tree = makeTree(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    bool retry;
    bool early_after;
  };
  const Case cases[] = {
      {"cut off by the server", {"--drop-data", "/sub/a.bin:30000"}, "/sub/a.bin", true, false},
      {"TLS 1.2, cut off by the server", {"--tls-max", "1.2", "--drop-data", "/sub/a.bin:30000"}, "/sub/a.bin",
       true, false},
      {"stalled until the connection broke", {"--stall-after", "1000"}, "/sub/a.bin", false, false},
      {"refused before anything was sent", {}, "/sub/a\r\nDELE x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startPrinter(tree.dir.path(), c.args);
    ASSERT_TRUE(server);
    auto conn = login(*server, 1s);
    ASSERT_TRUE(conn);
    // The first file decides; the second goes early.
    for (const char* good : {"/hello.txt", "/name with spaces.txt"}) {
      auto got = fetch(*conn, good);
      ASSERT_TRUE(got.ok()) << got.error().message();
    }
    ASSERT_TRUE(earlyCloseOn(*conn));
    auto failed = fetch(*conn, c.path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(conn->RetryWithoutEarlyClose(), c.retry) << failed.error().message();
    EXPECT_EQ(earlyCloseOn(*conn), c.early_after);
  }
}

TEST(Client, WithoutPipeliningNothingIsSentAhead) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {"--final-delay", "20"});
  ASSERT_TRUE(server);
  DialKnobs knobs;
  knobs.pipelining = false;
  auto conn = dialWithKnobs(server->address(), TlsSettings{server->host(), true}, 10s, {}, knobs);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->Login(server->user(), server->password()).ok());
  expectWholeTreeIdentical(**conn, tree);
  EXPECT_TRUE((*conn)->Quit().ok());
  ASSERT_TRUE(server->waitForLog("QUIT"));
  EXPECT_EQ(server->log().find("# early"), std::string::npos) << server->log();
  EXPECT_EQ(server->log().find("NOOP"), std::string::npos) << server->log();
}

TEST(Client, WorksOverIpv6) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {}, "::1");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->address().front(), '[');
  auto conn = login(*server);
  ASSERT_TRUE(conn);
  auto got = fetch(*conn, "/sub/a.bin");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == tree.small_files["/sub/a.bin"]);
}

TEST(Client, FaultsFailTheOperationAndKeepTheConnectionUsable) {
  Tree tree = makeTree(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Connection&)> check;
  };
  const Case cases[] = {
      {"listing below the root fails", {"--fail-list", "/sub"},
       [](Connection& conn) {
         auto entries = conn.List("/sub");
         ASSERT_FALSE(entries.ok());
         EXPECT_EQ(entries.error().message(), "550 Failed to open directory.");
         EXPECT_EQ(replyCode(entries.error()), 550);
         EXPECT_FALSE(conn.ListAgain());
       }},
      // A dropped link: the listing deserves one more reading, which the
      // connection, still in step, gives.
      {"listing cut inside a TLS record, then 426",
       {"--truncate-record", "/sub:60", "--truncate-times", "1"},
       [](Connection& conn) {
         auto entries = conn.List("/sub");
         ASSERT_FALSE(entries.ok());
         EXPECT_TRUE(conn.ListAgain()) << entries.error().message();
         entries = conn.List("/sub");
         ASSERT_TRUE(entries.ok()) << entries.error().message();
         EXPECT_FALSE(conn.ListAgain());
       }},
      {"listing whole, then 426", {"--abort-listing", "/sub:1"},
       [](Connection& conn) {
         auto entries = conn.List("/sub");
         ASSERT_FALSE(entries.ok());
         EXPECT_EQ(replyCode(entries.error()), 426) << entries.error().message();
         EXPECT_TRUE(conn.ListAgain());
         entries = conn.List("/sub");
         ASSERT_TRUE(entries.ok()) << entries.error().message();
       }},
      {"listing cut inside a TLS record, then 226",
       {"--truncate-record", "/sub:60", "--truncate-times", "1", "--truncate-reply", "226"},
       [](Connection& conn) {
         auto entries = conn.List("/sub");
         ASSERT_FALSE(entries.ok());
         EXPECT_TRUE(conn.ListAgain()) << entries.error().message();
         entries = conn.List("/sub");
         ASSERT_TRUE(entries.ok()) << entries.error().message();
       }},
      {"retrieval refused", {"--fail-retr", "/hello.txt"},
       [](Connection& conn) {
         auto stream = conn.Retr("/hello.txt");
         ASSERT_FALSE(stream.ok());
         EXPECT_EQ(stream.error().message(), "550 Failed to open file.");
       }},
      {"data connection dropped mid-file", {"--drop-data", "/sub/a.bin:20000"},
       [](Connection& conn) {
         auto got = fetch(conn, "/sub/a.bin");
         ASSERT_FALSE(got.ok());
         EXPECT_EQ(replyCode(got.error()), 426) << got.error().message();
       }},
      {"fewer bytes than listed", {"--short", "/sub/a.bin:100"},
       [](Connection& conn) {
         auto got = fetch(conn, "/sub/a.bin");
         ASSERT_TRUE(got.ok()) << got.error().message();
         EXPECT_EQ(got->size(), 70000u - 100);
       }},
      {"more bytes than listed", {"--extra", "/sub/a.bin:100"},
       [](Connection& conn) {
         auto got = fetch(conn, "/sub/a.bin");
         ASSERT_TRUE(got.ok()) << got.error().message();
         EXPECT_EQ(got->size(), 70000u + 100);
       }},
      {"stream abandoned without close", {},
       [](Connection& conn) {
         auto stream = conn.Retr("/sub/nested/deep.bin");
         ASSERT_TRUE(stream.ok());
         std::vector<char> buffer(100);
         ASSERT_TRUE((*stream)->read(buffer).ok());
         stream->reset();  // the final reply is then read before the next command
       }},
      {"stream closed before its end", {},
       [](Connection& conn) {
         auto stream = conn.Retr("/sub/nested/deep.bin");
         ASSERT_TRUE(stream.ok());
         std::vector<char> buffer(100);
         ASSERT_TRUE((*stream)->read(buffer).ok());
         (void)(*stream)->close();  // 226 or 426, depending on how far the server got
       }},
      {"hostile names listed verbatim", {"--hostile"},
       [](Connection& conn) {
         auto entries = conn.List("/");
         ASSERT_TRUE(entries.ok()) << entries.error().message();
         EXPECT_GT(entries->Entries.size(), 5u);
       }},
      {"link entries", {"--extra-entry", "/|link|0|current -> /sub"},
       [](Connection& conn) {
         auto entries = conn.List("/");
         ASSERT_TRUE(entries.ok());
         auto link = std::find_if(entries->Entries.begin(), entries->Entries.end(),
                                  [](const Entry& e) { return e.Kind == EntryKind::Link; });
         ASSERT_NE(link, entries->Entries.end());
         EXPECT_EQ(link->Name, "current");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool mlsd : {false, true}) {
      SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--features", mlsd ? "MLST" : ""});
      auto server = startPrinter(tree.dir.path(), args);
      ASSERT_TRUE(server);
      auto conn = login(*server);
      ASSERT_TRUE(conn);
      c.check(*conn);
      // The pass goes on: the connection still lists and retrieves.
      auto entries = conn->List("/");
      ASSERT_TRUE(entries.ok()) << entries.error().message();
      auto got = fetch(*conn, "/sub/nested/deeper/one.txt");
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "1");
    }
  }
}

// A server that answers a listing with 426 and then with 226 as well: the
// 426 is the listing's, and the 226 answers no command, neither the listing
// nor the passive command sent ahead of it. The connection stops as out of
// step instead of pairing later replies with the wrong commands.
TEST(Client, ExtraReplyAfterAnAbortedListingStopsTheConnection) {
  Tree tree = makeTree(false);
  for (bool pipelining : {true, false}) {
    SCOPED_TRACE(pipelining ? "passive command sent ahead" : "each command in turn");
    auto server = startPrinter(tree.dir.path(), {"--abort-listing", "/sub:1", "--late-226"});
    ASSERT_TRUE(server);
    DialKnobs knobs;
    knobs.pipelining = pipelining;
    auto conn = dialWithKnobs(server->address(), TlsSettings{server->host(), true}, 5s, {}, knobs);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE((*conn)->Login(server->user(), server->password()).ok());
    ASSERT_EQ(pipeliningOn(**conn), pipelining);
    auto first = (*conn)->List("/sub");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(replyCode(first.error()), 426) << first.error().message();
    // Read again or not, the next listing meets the stray reply.
    auto again = (*conn)->List("/sub");
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("reply out of step with the commands sent: 226"),
              std::string::npos)
        << again.error().message();
    EXPECT_FALSE((*conn)->ListAgain());
  }
}

// Whichever reply echoes the password, no error text shows it.
TEST(Client, RefusesLoginWithoutShowingThePassword) {
  Tree tree = makeTree(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* expected;  // part of the error message
    bool quits;            // the connection still carries a QUIT
  };
  const Case cases[] = {
      {"plain refusal", {"--refuse-login"}, "530 Login incorrect.", true},
      {"refusal that echoes it", {"--echo-password", "final"}, "530 Login incorrect for password [redacted].", true},
      {"preliminary replies that echo it", {"--echo-password", "flood"}, "(last: 150 Checking password [redacted].)", false},
      {"a malformed reply that echoes it", {"--echo-password", "malformed"}, "malformed server reply \"password [redacted]\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startPrinter(tree.dir.path(), c.args);
    ASSERT_TRUE(server);
    auto conn = dial(*server);
    ASSERT_TRUE(conn.ok());
    base::Status status = (*conn)->Login(server->user(), server->password());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find(c.expected), std::string::npos) << status.error().message();
    EXPECT_EQ(status.error().message().find(server->password()), std::string::npos);
    base::Status quit = (*conn)->Quit();
    EXPECT_EQ(quit.ok(), c.quits);
    if (!quit.ok()) {
      EXPECT_EQ(quit.error().message().find(server->password()), std::string::npos);
    }
  }
}

TEST(Client, RefusesPathsThatWouldSplitACommand) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {});
  ASSERT_TRUE(server);
  auto conn = login(*server);
  ASSERT_TRUE(conn);
  for (const std::string& path : {std::string("/a\r\nDELE /hello.txt"), std::string("/a\nDELE x"),
                                 std::string("/a\0b", 4)}) {
    EXPECT_FALSE(conn->List(path).ok());
    auto stream = conn->Retr(path);
    ASSERT_FALSE(stream.ok());
    EXPECT_NE(stream.error().message().find("refusing"), std::string::npos);
  }
  EXPECT_TRUE(conn->List("/").ok());
  EXPECT_TRUE(conn->Quit().ok());
  ASSERT_TRUE(server->waitForLog("QUIT"));
  for (const std::string& command : server->commands()) {
    EXPECT_EQ(command.find("DELE"), std::string::npos);
    EXPECT_EQ(command.find("/a"), std::string::npos);
  }
}

TEST(Client, QuitDoesNotWaitForTheReply) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {"--stall-reply", "QUIT"});
  ASSERT_TRUE(server);
  auto conn = login(*server);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Quit().ok());
  EXPECT_TRUE(server->waitForLog("QUIT"));
  EXPECT_FALSE(conn->List("/").ok());
}

TEST(Client, StalledServerFailsTheWaitingOperationAfterTheTimeout) {
  Tree tree = makeTree(false);
  constexpr auto kTimeout = 300ms;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* stage;  // where the wait fails: dial, login, list or read
  };
  const Case cases[] = {
      {"no TLS handshake", {"--stall-reply", "HANDSHAKE"}, "dial"},
      {"no greeting", {"--stall-reply", "GREETING"}, "dial"},
      {"no reply to a login command", {"--stall-reply", "PBSZ"}, "login"},
      {"no reply to EPSV", {"--stall-reply", "EPSV"}, "list"},
      {"data stalls mid-file", {"--stall-after", "1000"}, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startPrinter(tree.dir.path(), c.args);
    ASSERT_TRUE(server);
    auto check = [&](const base::Error& error) {
      EXPECT_TRUE(isTimeout(error)) << error.message();
      EXPECT_NE(error.message().find("timed out after 300ms"), std::string::npos) << error.message();
    };
    auto conn = dial(*server, kTimeout);
    if (std::string_view(c.stage) == "dial") {
      ASSERT_FALSE(conn.ok());
      check(conn.error());
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    base::Status status = (*conn)->Login(server->user(), server->password());
    if (std::string_view(c.stage) == "login") {
      ASSERT_FALSE(status.ok());
      check(status.error());
      continue;
    }
    ASSERT_TRUE(status.ok());
    if (std::string_view(c.stage) == "list") {
      auto entries = (*conn)->List("/");
      ASSERT_FALSE(entries.ok());
      check(entries.error());
      continue;
    }
    auto got = fetch(**conn, "/sub/a.bin");
    ASSERT_FALSE(got.ok());
    check(got.error());
  }
}

// Replies that never end, never finish or come in floods: each fails the
// operation promptly with a clear error instead of crashing or hanging.
TEST(Client, HostileRepliesFailPromptly) {
  Tree tree = makeTree(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::chrono::nanoseconds timeout;
    const char* stage;     // dial, login, list or retr: where it fails; "" when all works
    const char* expected;  // part of the error message
  };
  const Case cases[] = {
      {"a few extra preliminary replies are accepted", {"--preliminary-flood", "3"}, 10s, "", ""},
      {"a flood of preliminary replies to a listing", {"--preliminary-flood", "100000"}, 10s, "list",
       "more than 8 preliminary replies without a final reply (last: 150 x)"},
      {"120 replies for ever instead of the greeting", {"--endless-120"}, 10s, "dial",
       "more than 8 preliminary replies without a final reply (last: 120 Service ready in 1 minute.)"},
      {"a greeting that trickles in without end", {"--trickle-reply", "GREETING"}, 300ms, "dial",
       "timed out after 300ms"},
      {"a FEAT reply that trickles in without end", {"--trickle-reply", "FEAT"}, 300ms, "login",
       "timed out after 300ms"},
      {"425 after the 150, the data connection never accepted", {"--refuse-data-after-1xx"}, 10s, "retr",
       "425 Failed to establish connection."},
      {"the same without a timeout", {"--refuse-data-after-1xx"}, 0s, "retr",
       "425 Failed to establish connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startPrinter(tree.dir.path(), c.args);
    ASSERT_TRUE(server);
    const std::string stage = c.stage;
    const auto started = std::chrono::steady_clock::now();
    auto check = [&](const base::Error& error) {
      EXPECT_NE(error.message().find(c.expected), std::string::npos) << error.message();
      // Promptly: well before any 10 s timeout (this only catches a hang).
      EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    };
    auto conn = dial(*server, c.timeout);
    if (stage == "dial") {
      ASSERT_FALSE(conn.ok());
      check(conn.error());
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // Without a timeout only the cancellation could end a hang.
    std::jthread watchdog([&conn](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any cv;
      std::unique_lock lock(mutex);
      cv.wait_for(lock, stop, 20s, [&stop] { return stop.stop_requested(); });
      if (!stop.stop_requested()) (*conn)->Cancel();
    });
    base::Status status = (*conn)->Login(server->user(), server->password());
    if (stage == "login") {
      ASSERT_FALSE(status.ok());
      check(status.error());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error().message();
    auto entries = (*conn)->List("/");
    if (stage == "list") {
      ASSERT_FALSE(entries.ok());
      check(entries.error());
      // The replies can no longer be paired with commands.
      EXPECT_FALSE((*conn)->List("/").ok());
      continue;
    }
    auto got = fetch(**conn, "/hello.txt");
    if (stage == "retr") {
      ASSERT_FALSE(got.ok());
      check(got.error());
      EXPECT_EQ(replyCode(got.error()), 425);
      // Still in step: the next transfer gets its own answer.
      auto again = fetch(**conn, "/sub/a.bin");
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(replyCode(again.error()), 425) << again.error().message();
      continue;
    }
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "hello\n");
  }
}

TEST(Client, HugeTimeoutIsNoLimitInPractice) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {});
  ASSERT_TRUE(server);
  auto conn = login(*server, std::chrono::hours(2562047));
  ASSERT_TRUE(conn);
  auto got = fetch(*conn, "/hello.txt");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hello\n");
}

TEST(Client, CancelFromAnotherThreadEndsABlockedRetrieval) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {"--stall-after", "1000"});
  ASSERT_TRUE(server);
  auto conn = login(*server, 0s);  // no timeout: only the cancellation can end the wait
  ASSERT_TRUE(conn);
  auto stream = conn->Retr("/sub/a.bin");
  ASSERT_TRUE(stream.ok());
  std::jthread canceller([&] {
    server->waitForLog("RETR");
    conn->Cancel();
  });
  std::vector<char> buffer(32 * 1024);
  base::Result<std::size_t> n = std::size_t{0};
  do {
    n = (*stream)->read(buffer);
  } while (n.ok() && *n > 0);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::isCancelled(n.error())) << n.error().message();
  base::Status closed = (*stream)->close();
  EXPECT_TRUE(base::isCancelled(closed.error()));
  EXPECT_TRUE(base::isCancelled(conn->List("/").error()));
}

// Cancelled while a transfer's final reply and a passive command sent ahead
// are both owed: the wait ends at once and QUIT still goes out.
TEST(Client, CancelWhileACommandSentAheadIsOwedStillQuits) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {"--final-delay", "5000"});
  ASSERT_TRUE(server);
  auto conn = login(*server, 0s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(pipeliningOn(*conn));
  auto stream = conn->Retr("/hello.txt");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  std::vector<char> buffer(1024);
  base::Result<std::size_t> n = std::size_t{0};
  do {
    n = (*stream)->read(buffer);
  } while (n.ok() && *n > 0);
  ASSERT_TRUE(n.ok()) << n.error().message();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    conn->Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  base::Status closed = (*stream)->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(base::isCancelled(closed.error())) << closed.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Written whole; the server, still pausing, may never read it.
  EXPECT_TRUE(conn->Quit().ok());
}

// A retrieval cut short (a quit key) leaves the server owing its final
// reply, and after early close_notify also the reply to the passive command
// sent with it. QUIT goes behind them and they are read, so that our close
// does not reset the connection under the QUIT: the server reads it and sees
// a proper end of TLS, with early close_notify or without.
TEST(Client, QuitAfterACutRetrievalReachesTheServer) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "early close_notify" : "close_notify at the end of the data");
    Tree tree = makeTree(false);
    std::vector<std::string> args = {"--rate", "100000"};
    if (!early) args.push_back("--no-close-notify");
    auto server = startPrinter(tree.dir.path(), args);
    ASSERT_TRUE(server);
    auto conn = login(*server);
    ASSERT_TRUE(conn);
    std::vector<char> buffer(32 * 1024);
    // The first retrieval decides on early close_notify.
    auto first = conn->Retr("/hello.txt");
    ASSERT_TRUE(first.ok()) << first.error().message();
    base::Result<std::size_t> n = std::size_t{0};
    do {
      n = (*first)->read(buffer);
    } while (n.ok() && *n > 0);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_TRUE((*first)->close().ok());
    EXPECT_EQ(earlyCloseOn(*conn), early);
    auto cut = conn->Retr("/sub/nested/deep.bin");
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    n = (*cut)->read(buffer);
    ASSERT_TRUE(n.ok() && *n > 0);
    conn->Cancel();
    EXPECT_TRUE(base::isCancelled((*cut)->read(buffer).error()));
    EXPECT_TRUE(base::isCancelled((*cut)->close().error()));
    EXPECT_TRUE(conn->Quit().ok());
    ASSERT_TRUE(server->waitForLog("QUIT")) << server->log();
    const std::string log = server->log();
    EXPECT_EQ(log.find("# connection ended"), std::string::npos) << log;
  }
}

// After a cut retrieval quitting reads what the server still owes, but a
// hostile or broken server must not hold the end of the run there: one that
// answers QUIT with preliminary replies as fast as they are read, one that
// never answers, one that fails QUIT.
TEST(Client, QuitAfterACutRetrievalEndsWhateverTheServerAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"preliminary replies for ever", {"--flood-reply", "QUIT"}},
      {"no answer", {"--stall-reply", "QUIT"}},
      {"QUIT refused", {"--fail-quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree = makeTree(false);
    std::vector<std::string> args = {"--rate", "100000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto server = startPrinter(tree.dir.path(), args);
    ASSERT_TRUE(server);
    auto conn = login(*server);
    ASSERT_TRUE(conn);
    std::vector<char> buffer(32 * 1024);
    auto cut = conn->Retr("/sub/nested/deep.bin");
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    base::Result<std::size_t> n = (*cut)->read(buffer);
    ASSERT_TRUE(n.ok() && *n > 0);
    conn->Cancel();
    EXPECT_TRUE(base::isCancelled((*cut)->close().error()));
    // Returns (a hang fails the test by its time-out); QUIT went out.
    EXPECT_TRUE(conn->Quit().ok());
    EXPECT_TRUE(server->waitForLog("QUIT")) << server->log();
  }
}

TEST(Client, StopTokenAbortsDial) {
  Tree tree = makeTree(false);
  auto server = startPrinter(tree.dir.path(), {"--stall-reply", "GREETING"});
  ASSERT_TRUE(server);
  std::stop_source stop;
  std::jthread stopper([&] {
    server->waitForLog("", 1s);
    stop.request_stop();
  });
  auto conn = Dial(server->address(), TlsSettings{server->host(), true}, 0s, stop.get_token());
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::isCancelled(conn.error())) << conn.error().message();
}

// Sets SSL_CERT_FILE for the lifetime of one test.
class TrustedCaFile {
 public:
  explicit TrustedCaFile(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TrustedCaFile() {
    if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> old_;
};

TEST(Client, VerifiesTheServerCertificate) {
  Tree tree = makeTree(false);
  {
    SCOPED_TRACE("self-signed certificate without skipping verification");
    auto server = startPrinter(tree.dir.path(), {});
    ASSERT_TRUE(server);
    auto conn = dial(*server, 10s, false);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos)
        << conn.error().message();
  }
  auto ca = testservers::TestCA::create();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  TrustedCaFile trusted((*ca)->caCert());
  struct Case {
    const char* name;
    const char* san;
    const char* host;         // where the server listens
    const char* server_name;  // the --ip value
    bool accepted;
  };
  const Case cases[] = {
      {"right IPv4 SAN", "IP:127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"wrong IPv4 SAN", "IP:127.0.0.2", "127.0.0.1", "127.0.0.1", false},
      {"IP literal is not matched against a DNS SAN", "DNS:127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"right IPv6 SAN", "IP:::1", "::1", "::1", true},
      {"right DNS SAN", "DNS:localhost", "127.0.0.1", "localhost", true},
      {"wrong DNS SAN", "DNS:printer.test", "127.0.0.1", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = (*ca)->issue(std::string("server") + std::to_string(&c - cases), c.san);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    SimPrinterOptions options;
    options.host = c.host;
    options.cert = *cert;
    auto server = TestServer::startSimPrinter(tree.dir.path(), options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    const std::string port = std::to_string((*server)->port());
    const std::string name = c.server_name;
    const std::string address = name.find(':') != std::string::npos ? "[" + name + "]:" + port : name + ":" + port;
    auto conn = Dial(address, TlsSettings{name, false}, 10s);
    ASSERT_EQ(conn.ok(), c.accepted) << (conn.ok() ? "accepted" : conn.error().message());
    if (!c.accepted) {
      EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos)
          << conn.error().message();
      continue;
    }
    // Data connections are verified with the same settings.
    ASSERT_TRUE((*conn)->Login((*server)->user(), (*server)->password()).ok());
    auto got = fetch(**conn, "/hello.txt");
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
}

}  // namespace
}  // namespace nozzlefetch::ftp
