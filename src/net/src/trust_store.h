#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vyr::net {

// Works out now, on the one thread that made `store`, what OpenSSL otherwise works out the first
// time a certificate is checked: each certificate's decoded extensions (its key identifiers among
// them), which the chain building of every connection reads. Done lazily, the first check writes
// them on one connection's thread while another connection's reads them through a shortcut
// OpenSSL takes without its lock; done before the store is shared, they are only read.
inline void settle_shared_store(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      (void)X509_check_purpose(cert, -1, 0);  // -1: only decode and keep the extensions
    }
  }
}

}  // namespace vyr::net
