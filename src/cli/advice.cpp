/*
 * Turns a failed connect into the text shown to the user: the error's own message, then advice
 * picked by the kind of certificate problem. connectFailureText() adds at most one piece of
 * advice, and none when the certificate was not the cause. The address enters the suggested shell
 * command only by way of shownAddress().
 */
#include "cli/advice.h"

#include "base/strings.h"
#include "ftp/errors.h"

namespace nozzlefetch::cli {
namespace {

// The address goes into a command the user may paste into a shell, so only
// the characters of host names and addresses (with a link-local zone) are
// shown as they are.
std::string shownAddress(const std::string& address) {
  for (const char c : address) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '%';
    if (!plain) return "PRINTER:990";
  }
  return address.empty() ? "PRINTER:990" : address;
}

}  // namespace

std::string connectFailureText(const base::Error& error, const std::string& address) {
  // Made visible before the advice is appended, so the advice is added unaltered.
  std::string text = base::visible(error.message());
  switch (ftp::certificateProblem(error)) {
    case ftp::CertificateProblem::kNone:
      break;
    case ftp::CertificateProblem::kUntrusted:
      text += "; to trust the printer's own certificate, save it with \"openssl s_client -connect " +
              shownAddress(address) +
              " -showcerts </dev/null | openssl x509 >printer.pem\", check its fingerprint "
              "and run with SSL_CERT_FILE=printer.pem, or skip verification with "
              "--insecure-skip-verify (see CERTIFICATES in man nozzlefetch)";
      break;
    // This command reads printer.pem, the file that the advice for an untrusted certificate saves;
    // keep the two names the same.
    case ftp::CertificateProblem::kWrongName:
      text += "; the certificate does not name the --ip value: connect by a name it lists "
              "(\"openssl x509 -in printer.pem -noout -subject -ext subjectAltName\" shows "
              "them), or skip "
              "verification with --insecure-skip-verify (see CERTIFICATES in man nozzlefetch)";
      break;
    case ftp::CertificateProblem::kOutOfDate:
      text += "; check the date and time of this machine and of the printer, or skip "
              "verification with --insecure-skip-verify (see CERTIFICATES in man nozzlefetch)";
      break;
  }
  return text;
}

}  // namespace nozzlefetch::cli
