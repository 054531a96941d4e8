// X25519 keys as OpenSSL objects, for the crypto sources only. Importing a private key computes
// its public key (a scalar multiplication), so a key that serves both its public key and a key
// agreement is imported once and kept.
#pragma once

#include "openssl_util.h"
#include "vyr/mls/bytes.h"
#include "vyr/util/result.h"

namespace vyr::mls::detail {

class X25519Private {
 public:
  // Fails with "invalid X25519 private key" unless `private_key` is 32 bytes.
  static Result<X25519Private> import(ByteView private_key);

  Result<Bytes> public_key() const;
  // The shared secret; fails when it is all zero (a low-order peer key).
  Result<SecretBytes> agree(ByteView peer_public_key) const;

 private:
  explicit X25519Private(Pkey key) : key_(std::move(key)) {}
  Pkey key_;
};

}  // namespace vyr::mls::detail
