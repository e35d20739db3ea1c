// What only a hand-driven TLS peer can show: the server name indication the
// client sends, and a control stream cut inside a TLS record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/client.h"
#include "servers/certificates.h"

namespace nozzlefetch::ftp {
namespace {

using namespace std::chrono_literals;

// One TLS connection on 127.0.0.1, accepted and handshaken on a thread, then
// handed to `script` with the raw descriptor beside it.
class OneShotTlsServer {
 public:
  using Script = std::function<void(SSL* ssl, int fd)>;

  explicit OneShotTlsServer(Script script) : script_(std::move(script)) {
    auto dir = testservers::TempDir::create("nozzlefetch-tls-edge");
    EXPECT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    auto cert = testservers::makeSelfSignedCert(dir_->path());
    EXPECT_TRUE(cert.ok());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert->cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert->key.c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~OneShotTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  /// The server name the client sent; read after the client is done.
  std::string serverName() {
    thread_ = {};
    return server_name_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) server_name_ = name;
      script_(ssl, fd);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  Script script_;
  std::optional<testservers::TempDir> dir_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::string server_name_;
  std::jthread thread_;
};

// Greets, then waits until the client goes away.
void greetAndWait(SSL* ssl, int) {
  SSL_write(ssl, "220 ready\r\n", 11);
  char buffer[256];
  while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
}

TEST(TlsEdges, ServerNameIndicationOnlyForHostNames) {
  struct Case {
    const char* host;
    const char* expected_sni;
  };
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(c.host);
    OneShotTlsServer server(greetAndWait);
    auto conn = Dial(std::string(c.host) + ":" + std::to_string(server.port()), TlsSettings{c.host, true}, 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_TRUE((*conn)->Quit().ok());
    EXPECT_EQ(server.serverName(), c.expected_sni);
  }
}

TEST(TlsEdges, StreamCutInsideARecordIsAnError) {
  // A record header that announces 100 bytes, 10 of them, then a TCP close.
  OneShotTlsServer server([](SSL*, int fd) {
    const char partial[] = "\x17\x03\x03\x00\x64" "0123456789";
    ASSERT_EQ(::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof partial - 1));
  });
  auto conn = Dial("127.0.0.1:" + std::to_string(server.port()), TlsSettings{"127.0.0.1", true}, 5s);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("truncated"), std::string::npos) << conn.error().message();
}

TEST(TlsEdges, CloseAtARecordBoundaryEndsTheStream) {
  // No close_notify: the control connection simply ends after the greeting.
  // The USER line is read first: closing with it unread would make the kernel
  // answer with a reset instead of an orderly end of stream.
  OneShotTlsServer server([](SSL* ssl, int) {
    SSL_write(ssl, "220 ready\r\n", 11);
    std::string line;
    char buffer[256];
    while (line.find('\n') == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto conn = Dial("127.0.0.1:" + std::to_string(server.port()), TlsSettings{"127.0.0.1", true}, 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  base::Status status = (*conn)->Login("user", "secret");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "server closed the control connection");
}

}  // namespace
}  // namespace nozzlefetch::ftp
