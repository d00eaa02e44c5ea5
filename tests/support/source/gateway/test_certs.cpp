/*
 * Builds a set of test certificates in memory the first time it is asked for: a CA, and four
 * server certificates that are valid, wrongly named, expired or signed by a second CA. The
 * constructor issues each one through OpenSSL, turns it into PEM text and writes the first CA to a
 * temporary directory, which the destructor removes. TrustTestCa points OpenSSL's default trust
 * lookup at that directory through environment variables, so it has to run before a client loads
 * its default verify paths. A failed check throws std::runtime_error.
 */
#include "qv/test_support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace qv::test_support {
namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;
constexpr long kValidDays = 30;
// A client that connects by address is matched against the IP entries, not the DNS ones, so both
// loopback addresses are listed.
constexpr const char* kValidNames = "DNS:localhost,IP:127.0.0.1,IP:::1,DNS:gateway.qvtest.test";
constexpr const char* kWrongNames = "DNS:wrong.qvtest.test";

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A throw during the constructor leaves the static in Instance() uninitialised, so the next call
// tries again from the start.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// The context supplies the certificates that the key identifiers are worked out from: "hash" reads
// the subject's public key and "keyid" the issuer's identifier. The public key must therefore be
// set on the certificate first.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // The certificate stores its own copy, so ext still has to be freed here; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Validity {
  // Both bounds are offsets in seconds from now, negative for the past.
  long not_before_s;
  long not_after_s;
};

// Issues a certificate for `key`. With issuer == nullptr it is self-signed
// (a CA); `names` is the subjectAltName list of a server certificate.
X509Ptr Issue(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              const char* names, Validity validity) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, the DER integer needs no extra leading zero byte; 0xFF becomes 0x7F.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qv test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject identifier goes in first because a self-signed certificate reads its authority
  // identifier from itself.
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), signer, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers every field set above. Success returns the
  // signature's length, hence the test for more than zero.
  Check(X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

CertAndKey ToPem(X509* cert, EVP_PKEY* key) {
  BioPtr cbio(BIO_new(BIO_s_mem()));
  BioPtr kbio(BIO_new(BIO_s_mem()));
  Check(cbio && kbio, "BIO_new");
  Check(PEM_write_bio_X509(cbio.get(), cert) == 1, "PEM cert");
  // The null cipher writes the private key unencrypted, so no passphrase is needed to load it.
  Check(PEM_write_bio_PrivateKey(kbio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  return {BioText(cbio.get()), BioText(kbio.get())};
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  Check(static_cast<bool>(out), "write file");
}

}  // namespace

const TestCertificates& TestCertificates::Instance() {
  static const TestCertificates instance;
  return instance;
}

TestCertificates::TestCertificates() {
  const Validity current{-kSecondsPerDay, kValidDays * kSecondsPerDay};
  // Ran from 172800 to 86400 seconds ago, so it ended a full day before now.
  const Validity ended{-2 * kSecondsPerDay, -kSecondsPerDay};

  PkeyPtr ca_key = NewKey();
  X509Ptr ca = Issue(ca_key.get(), "qv test CA", nullptr, nullptr, nullptr, current);
  ca_ = ToPem(ca.get(), ca_key.get());

  PkeyPtr other_ca_key = NewKey();
  X509Ptr other_ca =
      Issue(other_ca_key.get(), "qv untrusted CA", nullptr, nullptr, nullptr, current);

  // The four server certificates share this key, so changing the kind changes only the
  // certificate.
  PkeyPtr key = NewKey();
  X509Ptr valid = Issue(key.get(), "localhost", ca.get(), ca_key.get(), kValidNames, current);
  valid_ = ToPem(valid.get(), key.get());
  X509Ptr wrong = Issue(key.get(), "wrong.qvtest.test", ca.get(), ca_key.get(), kWrongNames,
                        current);
  wrong_name_ = ToPem(wrong.get(), key.get());
  X509Ptr expired = Issue(key.get(), "localhost", ca.get(), ca_key.get(), kValidNames, ended);
  expired_ = ToPem(expired.get(), key.get());
  X509Ptr untrusted =
      Issue(key.get(), "localhost", other_ca.get(), other_ca_key.get(), kValidNames, current);
  untrusted_ = ToPem(untrusted.get(), key.get());

  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  WriteFile(ca_file_, ca_.cert_pem);
  // An empty directory stands in for the system's certificate directory, so only ca.pem supplies
  // trusted roots.
  empty_dir_ = dir_ + "/certs";
  std::filesystem::create_directory(empty_dir_);
}

TestCertificates::~TestCertificates() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const CertAndKey& TestCertificates::Server(CertKind kind) const {
  switch (kind) {
    case CertKind::kWrongName: return wrong_name_;
    case CertKind::kExpired: return expired_;
    case CertKind::kUntrustedCa: return untrusted_;
    case CertKind::kValid: break;
  }
  return valid_;
}

void TestCertificates::TrustTestCa() const {
  setenv(X509_get_default_cert_file_env(), ca_file_.c_str(), 1);
  setenv(X509_get_default_cert_dir_env(), empty_dir_.c_str(), 1);
}

void TrustTestCa() { TestCertificates::Instance().TrustTestCa(); }

}  // namespace qv::test_support
