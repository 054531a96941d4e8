/*
 * Creates a local certificate authority and a localhost server certificate with OpenSSL on first
 * use, then reuses them. ensure_tls_material drives the flow. It makes the private directory and
 * creates the CA only when its certificate file is absent. It then loads the CA and its key and
 * requires them to match. Finally it keeps the server pair only if server_pair_usable accepts it,
 * and otherwise issues a new one from the same CA. OpenSSL objects live in unique_ptrs with custom
 * deleters so every early error return frees them, and errors become strings by draining the
 * OpenSSL error queue.
 */
#include "tls_material.h"

#include "codec.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "vyr/util/file.h"

namespace vyr::devservice {

namespace {

// Deleters that let unique_ptr release OpenSSL objects on every return path.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Seconds in a day, used both for validity periods and for the freshness horizon.
constexpr long kDay = 24L * 3600L;

// Reports the oldest queued OpenSSL error for step, then clears the whole queue so later steps do
// not report stale entries. With an empty queue the result is just "step failed".
std::string openssl_error(const std::string& step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return step + " failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return step + ": " + buf;
}

// Copies the memory BIO's contents out, because the buffer belongs to the BIO and goes away with
// it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Reads the first PEM certificate in the file. A missing file and non-PEM content both end as an
// error string.
Result<X509Ptr> read_cert(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return err(openssl_error("read " + path));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return err(openssl_error("read " + path));
  return cert;
}

Result<PkeyPtr> read_key(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return err(openssl_error("read " + path));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return err(openssl_error("read " + path));
  return key;
}

// Encodes into memory first, so a failed encode never touches the file. The certificate is written
// with mode 0644.
Status write_cert(const std::string& path, X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return err(openssl_error("encode cert"));
  return replace_file(path, bio_text(bio.get()), Durability::kDurable, 0644);
}

Status write_key(const std::string& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher the key is stored unencrypted in PEM, so the file gets mode 0600.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return err(openssl_error("encode key"));
  return replace_file(path, bio_text(bio.get()), Durability::kDurable, 0600);
}

Status add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context has no config database, so values must be literal extension strings.
  X509V3_set_ctx_nodb(&ctx);
  // Key identifiers taken from an issuer, such as authorityKeyIdentifier, come from issuer here;
  // cert is the certificate being extended.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!ext) return err(openssl_error(std::string("extension ") + OBJ_nid2sn(nid)));
  // X509_add_ext stores its own copy, so the local extension is freed whether adding worked or
  // not. The -1 appends it.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return err(openssl_error(std::string("add extension ") + OBJ_nid2sn(nid)));
  return ok_status();
}

// A new certificate for `key`, named `cn`, valid from an hour ago for `days`, not yet signed.
Result<X509Ptr> new_cert(EVP_PKEY* key, const char* cn, long days) {
  X509Ptr cert(X509_new());
  // The version value 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return err(openssl_error("new cert"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 127 random bits give a non-negative serial below 2^127.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return err(openssl_error("serial"));
  // notAfter lies days*kDay seconds after now; for example, 825 days is 71,280,000 seconds.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay))
    return err(openssl_error("validity"));
  if (X509_set_pubkey(cert.get(), key) != 1) return err(openssl_error("set key"));
  // The subject is O plus CN. Setting the issuer name and signing are left to the caller.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Vyr development"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1)
    return err(openssl_error("subject"));
  return cert;
}

Result<PkeyPtr> new_key() {
  // Each certificate gets a fresh P-256 EC key; no key is shared between the CA and the server.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return err(openssl_error("generate key"));
  return key;
}

Status make_ca(const TlsFiles& f) {
  auto key = new_key();
  if (!key) return std::move(key).take_error();
  // The CA is valid for 3650 days.
  auto cert = new_cert(key->get(), "Vyr development local CA", 3650);
  if (!cert) return std::move(cert).take_error();
  X509* c = cert->get();
  // Self-signed: the issuer name equals the CA's own subject, and the extensions below use the
  // certificate itself as issuer.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return err(openssl_error("issuer"));
  // pathlen:0 lets this CA sign end-entity certificates but no further CAs.
  VYR_TRY_STATUS(add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  VYR_TRY_STATUS(add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  VYR_TRY_STATUS(add_ext(c, c, NID_subject_key_identifier, "hash"));
  // Signed with its own key using SHA-256 before anything is written.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return err(openssl_error("sign CA"));
  // Key first: a CA file without its key would be unusable at the next start.
  VYR_TRY_STATUS(write_key(f.ca_key, key->get()));
  return write_cert(f.ca_cert, c);
}

Status make_server(const TlsFiles& f, X509* ca, EVP_PKEY* ca_key) {
  auto key = new_key();
  if (!key) return std::move(key).take_error();
  // The server certificate is named localhost and is valid for 825 days.
  auto cert = new_cert(key->get(), "localhost", 825);
  if (!cert) return std::move(cert).take_error();
  X509* c = cert->get();
  // The issuer name is copied from the CA subject so the chain links by name.
  if (X509_set_issuer_name(c, X509_get_subject_name(ca)) != 1) return err(openssl_error("issuer"));
  VYR_TRY_STATUS(add_ext(c, ca, NID_basic_constraints, "critical,CA:FALSE"));
  VYR_TRY_STATUS(add_ext(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  VYR_TRY_STATUS(add_ext(c, ca, NID_ext_key_usage, "serverAuth"));
  // Covers the names a local client uses: localhost and both loopback addresses.
  VYR_TRY_STATUS(add_ext(c, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
  VYR_TRY_STATUS(add_ext(c, ca, NID_subject_key_identifier, "hash"));
  // keyid:always takes the key identifier from the CA certificate that add_ext put in the context.
  VYR_TRY_STATUS(add_ext(c, ca, NID_authority_key_identifier, "keyid:always"));
  if (X509_sign(c, ca_key, EVP_sha256()) <= 0) return err(openssl_error("sign server cert"));
  // The key is written before the certificate, as in make_ca.
  VYR_TRY_STATUS(write_key(f.server_key, key->get()));
  return write_cert(f.server_cert, c);
}

// The server pair is usable when both load, belong together, the CA signed the certificate and
// it stays valid for at least another day.
bool server_pair_usable(const TlsFiles& f, X509* ca) {
  auto cert = read_cert(f.server_cert);
  auto key = read_key(f.server_key);
  // A missing or unreadable file means the pair is regenerated rather than the start failing, and
  // the errors the reads queued are cleared.
  if (!cert || !key) {
    ERR_clear_error();
    return false;
  }
  PkeyPtr ca_pub(X509_get_pubkey(ca));
  // Checks only the signature against the CA's public key, not a full chain and not the dates.
  const bool signed_by_ca = ca_pub && X509_verify(cert->get(), ca_pub.get()) == 1;
  const bool matches = X509_check_private_key(cert->get(), key->get()) == 1;
  time_t horizon = time(nullptr) + kDay;
  // X509_cmp_time is positive only when notAfter is later than now plus one day. Its error result
  // 0 also counts as not fresh.
  const bool fresh = X509_cmp_time(X509_get0_notAfter(cert->get()), &horizon) > 0;
  // Clears the queue so errors from these checks do not show up in later messages.
  ERR_clear_error();
  return signed_by_ca && matches && fresh;
}

}  // namespace

Result<TlsFiles> ensure_tls_material(const std::string& dir) {
  // Creates the directory with mode 0700 when it is absent.
  VYR_TRY_STATUS(make_private_dir(dir));
  std::error_code ec;
  TlsFiles f{dir + "/ca.pem", dir + "/ca-key.pem", dir + "/server.pem", dir + "/server-key.pem"};

  // Only a missing ca.pem triggers a new CA. An existing one is always loaded, so a ca.pem without
  // ca-key.pem ends in the read_key error below.
  const bool have_ca = std::filesystem::exists(f.ca_cert, ec);
  if (!have_ca) VYR_TRY_STATUS(make_ca(f));
  auto ca = read_cert(f.ca_cert);
  if (!ca) return std::move(ca).take_error();
  auto ca_key = read_key(f.ca_key);
  if (!ca_key) return std::move(ca_key).take_error();
  // A CA key that does not match is an error, not a reason to regenerate.
  if (X509_check_private_key(ca->get(), ca_key->get()) != 1) {
    ERR_clear_error();
    return err(f.ca_key + " does not belong to " + f.ca_cert);
  }
  // The server pair is replaced using the loaded CA, so the CA file that clients trust stays the
  // same.
  if (!server_pair_usable(f, ca->get())) VYR_TRY_STATUS(make_server(f, ca->get(), ca_key->get()));
  return f;
}

}  // namespace vyr::devservice
