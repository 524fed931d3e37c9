// Certificates made at test time with OpenSSL: a test CA (key and self-signed certificate) and
// leaf certificates signed by it, written as PEM files. A leaf made by default names
// 127.0.0.1, ::1 and localhost, so a loopback TLS test server can present it. Two TestCa
// objects are unrelated: a client that trusts one rejects leaves of the other. No key is ever
// committed; every run makes fresh ones (EC P-256, so they are quick to make).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace palvorn::test_support {

// A certificate and its private key, as PEM files.
struct TestCertificate {
  std::filesystem::path cert_path;  // the leaf certificate (PEM)
  std::filesystem::path key_path;   // its private key (PEM, unencrypted)
};

class TestCa {
 public:
  // Makes the CA in a temporary directory of its own, removed with this object.
  explicit TestCa(const std::string& common_name = "PalVorn Test CA");
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  // The CA certificate: give this file to a client as its CA bundle.
  const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
  std::string ca_cert_pem() const;
  // The default leaf for 127.0.0.1, ::1 and localhost, signed by this CA.
  const TestCertificate& leaf() const { return leaf_; }

  // Issues another leaf signed by this CA. Each name becomes a subjectAltName: an IP address
  // when it parses as one, else a DNS name. `valid_days` may be negative for an expired leaf.
  TestCertificate issue(const std::vector<std::string>& names, int valid_days = 30) const;

  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  struct Impl;
  TempDir dir_;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path ca_cert_path_;
  TestCertificate leaf_;
};

}  // namespace palvorn::test_support
