/*
 * Builds a throwaway certificate authority with OpenSSL. The constructor makes a P-256 key and a
 * self-signed CA certificate valid for 30 days, writes it to ca.pem in its own temporary directory
 * and issues a first leaf for the loopback names. issue signs further leaves with the CA key and
 * numbers their files leaf0, leaf1 and so on through an atomic counter. Keys and certificates live
 * in unique_ptrs that call OpenSSL's free functions, and each failing OpenSSL call throws
 * runtime_error with the library's error text.
 */
#include "tests/support/test_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace palvorn::test_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {0};
  // Takes the earliest error from OpenSSL's error queue for the message.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test CA: " + what + ": " + buf);
}

void check(int ok, const char* what) {
  // The OpenSSL calls passed here return 1 on success; any other value counts as failure.
  if (ok != 1) fail(what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes), "RAND_bytes");
  bytes[0] &= 0x7f;  // keep the serial positive
  // The bytes are read as a big-endian unsigned number, giving a positive serial of at most 127
  // bits.
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr) {
    BN_free(bn);
    fail("serial");
  }
  BN_free(bn);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set because the key identifier extensions read them: "hash" hashes
  // the subject's key, and "keyid" takes the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "X509_add_ext");
}

// A certificate for `key`, valid from an hour ago for `valid_days` (from now).
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, int valid_days) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // Value 2 selects X.509 version 3, which extensions require.
  check(X509_set_version(cert.get(), 2), "version");
  set_random_serial(cert.get());
  // For a negative valid_days the start moves 60 days back so it stays before the end. For
  // example, valid_days -1 gives a certificate valid from 60 days ago until a day ago, which is
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_days < 0 ? -3600L * 24 * 60 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * valid_days);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0),
        "subject");
  check(X509_set_pubkey(cert.get(), key), "pubkey");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("test CA: cannot write " + path.string());
  // A non-null cert selects the certificate; otherwise the key is written unencrypted.
  const int ok = cert ? PEM_write_X509(f, cert)
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  check(ok, "PEM write");
}

std::string san_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    // An IPv4 or IPv6 literal parses as an address.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    const bool ip = address != nullptr;
    ASN1_OCTET_STRING_free(address);
    if (!out.empty()) out += ",";
    out += (ip ? "IP:" : "DNS:") + name;
  }
  return out;
}

}  // namespace

struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
  // Atomic and mutable because issue is const and may run on several threads, so each leaf still
  // gets its own number.
  mutable std::atomic<int> issued{0};
};

TestCa::TestCa(const std::string& common_name) : dir_("palvorn-ca"), impl_(new Impl) {
  impl_->key = make_key();
  impl_->cert = new_certificate(impl_->key.get(), common_name, 30);
  X509* cert = impl_->cert.get();
  // Self-signed: the issuer is its own subject.
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)), "issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaves' authority key identifier, added with keyid:always in issue, is taken from this
  // value.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, impl_->key.get(), EVP_sha256()) <= 0) fail("CA signature");
  ca_cert_path_ = dir_ / "ca.pem";
  write_pem(ca_cert_path_, cert, nullptr);
  // This is the first issue, so the default leaf's files are leaf0.pem and leaf0-key.pem.
  leaf_ = issue({"127.0.0.1", "::1", "localhost"});
}

TestCa::~TestCa() = default;

// Read back from disk, so it returns the exact bytes written at construction.
std::string TestCa::ca_cert_pem() const { return dir_.read_file("ca.pem"); }

TestCertificate TestCa::issue(const std::vector<std::string>& names, int valid_days) const {
  KeyPtr key = make_key();
  // The first name becomes the common name; with no names the CN is "leaf" and no subjectAltName
  // is added.
  CertPtr cert = new_certificate(key.get(), names.empty() ? "leaf" : names.front(), valid_days);
  X509* ca = impl_->cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)), "issuer");
  add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) add_extension(cert.get(), ca, NID_subject_alt_name, san_list(names));
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) <= 0) fail("leaf signature");
  // Post-increment, so the first call gets 0.
  const std::string stem = "leaf" + std::to_string(impl_->issued++);
  TestCertificate out{dir_ / (stem + ".pem"), dir_ / (stem + "-key.pem")};
  write_pem(out.cert_path, cert.get(), nullptr);
  write_pem(out.key_path, nullptr, key.get());
  return out;
}

}  // namespace palvorn::test_support
