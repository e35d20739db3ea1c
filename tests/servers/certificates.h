#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nozzlefetch::testservers {

/// A private temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  /// A new folder under $TMPDIR (or /tmp); `prefix` names it for humans.
  static base::Result<TempDir> create(std::string_view prefix = "nozzlefetch-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();

  const std::string& path() const { return path_; }
  /// `path() + "/" + relative`.
  std::string join(std::string_view relative) const;
  /// Writes `content` to `relative`, creating parent folders.
  base::Status write(std::string_view relative, std::string_view content) const;
  /// Gives up ownership: the folder stays.
  std::string release();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// A PEM certificate and its PEM private key.
struct CertFiles {
  std::string cert;
  std::string key;
};

/// A self-signed server certificate for loopback (SANs IP:127.0.0.1, IP:::1,
/// DNS:localhost), written as `dir`/cert.pem and `dir`/key.pem.
base::Result<CertFiles> makeSelfSignedCert(const std::string& dir);

/// A throwaway certificate authority in its own temporary folder. Point
/// SSL_CERT_FILE at caCert() to make a client trust the certificates it issues.
class TestCA {
 public:
  static base::Result<std::unique_ptr<TestCA>> create();

  const std::string& caCert() const { return caCert_; }
  const std::string& dir() const { return dir_.path(); }

  /// A server certificate signed by this CA. `san` is in openssl's form:
  /// "IP:127.0.0.1", "IP:::1", "DNS:printer.test" or several joined by ",".
  /// `name` names the files (name.pem, name.key) in dir().
  base::Result<CertFiles> issue(std::string_view name, std::string_view san) const;

 private:
  explicit TestCA(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
  std::string caCert_;
  std::string caKey_;
};

}  // namespace nozzlefetch::testservers
