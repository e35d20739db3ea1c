/*
 * Makes short-lived TLS certificates for test servers by running the openssl command, and manages
 * the temporary folders that can hold them. makeSelfSignedCert() writes into a folder the caller
 * supplies, while TestCA owns a TempDir, so its key and all it issues vanish with the object. A
 * TestCA must come from create(), which makes the CA pair that issue() signs with. Failures come
 * back as results that say which step failed.
 */
#include "servers/certificates.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "servers/process.h"

namespace nozzlefetch::testservers {

namespace {

std::string tempRoot() {
  const char* dir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// EC keys: generated in milliseconds, and every client speaks P-256.
std::vector<std::string> newKeyArgs(const std::string& key) {
  // -nodes leaves the key file unencrypted, so openssl asks for no passphrase.
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key};
}

}  // namespace

base::Result<TempDir> TempDir::create(std::string_view prefix) {
  std::string pattern = tempRoot() + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so afterwards the string holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) return base::errnoError(errno);
  return TempDir(pattern);
}

// A moved-from string may keep its text. Clearing it matters because an empty path is what tells
// the destructor there is no folder to remove.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Takes over the folder held so far and removes it at the end of this block, after the new
    // path has moved in.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A destructor cannot report a failure, so the error code only keeps remove_all from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

base::Status TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path target(join(relative));
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::Error("create " + target.parent_path().string() + ": " + ec.message(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the last bytes, so the test below also catches an error that shows up only
  // then.
  out.close();
  if (!out) return base::Error("write " + target.string());
  return {};
}

std::string TempDir::release() {
  std::string path = std::move(path_);
  // With the path empty, the destructor leaves the folder alone.
  path_.clear();
  return path;
}

base::Result<CertFiles> makeSelfSignedCert(const std::string& dir) {
  CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  for (auto& arg : newKeyArgs(files.key)) argv.push_back(arg);
  for (const char* arg : {"-days", "7", "-subj", "/CN=nozzlefetch test server", "-addext",
                          "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"}) {
    argv.emplace_back(arg);
  }
  argv.push_back("-out");
  argv.push_back(files.cert);
  if (auto status = runCommand(argv); !status.ok()) {
    return base::Error::wrap("make self-signed certificate", status.error());
  }
  return files;
}

base::Result<std::unique_ptr<TestCA>> TestCA::create() {
  auto dir = TempDir::create("nozzlefetch-ca");
  if (!dir.ok()) return base::Error::wrap("make CA folder", dir.error());
  // The constructor is private, so make_unique cannot reach it. From here on an early return
  // destroys the object and its folder.
  std::unique_ptr<TestCA> ca(new TestCA(std::move(dir).value()));
  ca->caCert_ = ca->dir() + "/ca.pem";
  ca->caKey_ = ca->dir() + "/ca.key";
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  for (auto& arg : newKeyArgs(ca->caKey_)) argv.push_back(arg);
  for (const char* arg : {"-days", "7", "-subj", "/CN=nozzlefetch test CA", "-addext",
                          "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"}) {
    argv.emplace_back(arg);
  }
  argv.push_back("-out");
  argv.push_back(ca->caCert_);
  if (auto status = runCommand(argv); !status.ok()) {
    return base::Error::wrap("make test CA", status.error());
  }
  return ca;
}

// Works in three steps: write the extensions file, make a key and a request, then sign the request
// with the CA key. Issuing the same name again writes to the same files.
base::Result<CertFiles> TestCA::issue(std::string_view name, std::string_view san) const {
  std::string base = dir() + "/" + std::string(name);
  CertFiles files{base + ".pem", base + ".key"};
  std::string request = base + ".csr";
  std::string extensions = base + ".ext";
  // The extensions go through a file because the signing command below reads them with -extfile.
  if (auto status = dir_.write(std::string(name) + ".ext",
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=" + std::string(san) + "\n");
      !status.ok()) {
    return status.error();
  }
  std::vector<std::string> argv = {"openssl", "req"};
  for (auto& arg : newKeyArgs(files.key)) argv.push_back(arg);
  for (const std::string& arg : {std::string("-subj"), "/CN=" + std::string(name), std::string("-out"), request}) {
    argv.push_back(arg);
  }
  if (auto status = runCommand(argv); !status.ok()) {
    return base::Error::wrap("make certificate request", status.error());
  }
  // -CAcreateserial lets openssl make the CA's serial number file when there is none yet.
  argv = {"openssl", "x509", "-req", "-in", request, "-CA", caCert_, "-CAkey", caKey_,
          "-CAcreateserial", "-days", "7", "-extfile", extensions, "-out", files.cert};
  if (auto status = runCommand(argv); !status.ok()) {
    return base::Error::wrap("sign certificate", status.error());
  }
  return files;
}

}  // namespace nozzlefetch::testservers
