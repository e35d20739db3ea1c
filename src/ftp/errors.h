#pragma once

#include <system_error>

#include "base/error.h"

namespace nozzlefetch::ftp {

/// Category of the codes of errors made from an unexpected server reply; the
/// code's value is the three-digit reply code.
const std::error_category& replyCategory();

/// The reply code carried by `error` or one of its causes, or 0.
int replyCode(const base::Error& error);

/// True when `error` or one of its causes is a wait that ran out of time.
bool isTimeout(const base::Error& error);

/// Category of the codes of TLS handshakes that failed certificate
/// verification; the code's value is the verifier's result.
const std::error_category& certificateCategory();

/// Why the server's certificate was refused, as far as the user can act on it.
enum class CertificateProblem {
  kNone,       // not a certificate failure
  kUntrusted,  // no trusted root vouches for it (self-signed, unknown issuer, ...)
  kWrongName,  // it does not name the host or address connected to
  kOutOfDate,  // outside its validity period (or a clock is wrong)
};

/// The certificate failure carried by `error` or one of its causes.
CertificateProblem certificateProblem(const base::Error& error);

}  // namespace nozzlefetch::ftp
