// Test certificate authority and server certificates, generated in memory at
// fixture time (nothing is checked in) and written to a private temporary
// directory so that OpenSSL's default trust store can be pointed at the CA.
#pragma once

#include <string>

namespace qv::test_support {

// A host name that exists nowhere: tests reach it only through an address
// seeded into the HTTP engine's DNS cache.
inline constexpr const char* kMadeUpHost = "gateway.qvtest.test";

// Which server certificate a TLS listener presents.
enum class CertKind {
  kValid,       // test CA; localhost, 127.0.0.1, ::1 and kMadeUpHost
  kWrongName,   // test CA; only "wrong.qvtest.test"
  kExpired,     // test CA; right names, validity ended yesterday
  kUntrustedCa  // right names, signed by a CA nobody trusts
};

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCertificates {
 public:
  // Generated once per process on first use; throws std::runtime_error when
  // OpenSSL fails.
  static const TestCertificates& Instance();

  const CertAndKey& Server(CertKind kind) const;
  const std::string& CaPem() const { return ca_.cert_pem; }
  // PEM file holding only the trusted test CA.
  const std::string& CaFile() const { return ca_file_; }

  // Points OpenSSL's default trust store of this process at the test CA
  // (SSL_CERT_FILE / SSL_CERT_DIR). Contexts created afterwards trust it and
  // nothing else.
  void TrustTestCa() const;

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates();

 private:
  TestCertificates();

  std::string dir_;
  std::string ca_file_;
  std::string empty_dir_;
  CertAndKey ca_;
  CertAndKey valid_;
  CertAndKey wrong_name_;
  CertAndKey expired_;
  CertAndKey untrusted_;
};

// Shorthand: TestCertificates::Instance().TrustTestCa().
void TrustTestCa();

}  // namespace qv::test_support
