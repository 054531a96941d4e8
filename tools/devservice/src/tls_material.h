// The service's local CA and its server certificate for localhost, 127.0.0.1 and ::1.
#pragma once

#include <string>

#include "vyr/util/result.h"

namespace vyr::devservice {

struct TlsFiles {
  std::string ca_cert;      // {dir}/ca.pem: what the client trusts (SSL_CERT_FILE)
  std::string ca_key;       // {dir}/ca-key.pem, mode 0600
  std::string server_cert;  // {dir}/server.pem
  std::string server_key;   // {dir}/server-key.pem, mode 0600
};

// Makes the CA and the server certificate in `dir` at first use and reuses them afterwards.
// A server certificate that expires within a day, or that the CA did not sign, is made again
// with the same CA, so a client that already trusts the CA keeps trusting the service. A CA
// file that exists but does not load is an error (never silently replaced: users may trust it).
Result<TlsFiles> ensure_tls_material(const std::string& dir);

}  // namespace vyr::devservice
