// The root set compiled into the client is the committed one: as many
// certificates as its provenance counts, every one a CA certificate, none of
// the roots that the Mozilla root program removed for cause before its
// version (which older build machines still carry), and none twice. Runs in
// both builds; scripts/test-windows also checks that both executables hold
// the same certificates.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <set>
#include <string>

namespace astrovane {

extern const char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;

namespace {

std::string fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(certificate, EVP_sha256(), digest, &size);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) text.push_back(':');
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0f]);
  }
  return text;
}

TEST(RootCertificates, AreThePinnedCurrentSet) {
  BIO* bundle = BIO_new_mem_buf(kRootCertificates, static_cast<int>(kRootCertificatesSize));
  ASSERT_NE(bundle, nullptr);
  std::set<std::string> fingerprints;
  int certificates = 0;
  while (X509* certificate = PEM_read_bio_X509(bundle, nullptr, nullptr, nullptr)) {
    ++certificates;
    EXPECT_EQ(X509_check_ca(certificate), 1) << "certificate " << certificates;
    fingerprints.insert(fingerprint(certificate));
    X509_free(certificate);
  }
  BIO_free(bundle);

  EXPECT_EQ(certificates, ASTROVANE_ROOTS_COUNT);
  EXPECT_EQ(fingerprints.size(), static_cast<std::size_t>(certificates));
  // Three TrustCor and three E-Tugra roots, distrusted for cause.
  for (const char* removed : {"D4:0E:9C:86:CD:8F:E4:68:C1:77:69:59:F4:9E:A7:74:FA:54:86:84:B6:C4:"
                              "06:F3:90:92:61:F4:DC:E2:57:5C",
                              "07:53:E9:40:37:8C:1B:D5:E3:83:6E:39:5D:AE:A5:CB:83:9E:50:46:F1:BD:"
                              "0E:AE:19:51:CF:10:FE:C7:C9:65",
                              "5A:88:5D:B1:9C:01:D9:12:C5:75:93:88:93:8C:AF:BB:DF:03:1A:B2:D4:8E:"
                              "91:EE:15:58:9B:42:97:1D:03:9C",
                              "B0:BF:D5:2B:B0:D7:D9:BD:92:BF:5D:4D:C1:3D:A2:55:C0:2C:54:2F:37:83:"
                              "65:EA:89:39:11:F5:5E:55:F2:3C",
                              "EF:66:B0:B1:0A:3C:DB:9F:2E:36:48:C7:6B:D2:AF:18:EA:D2:BF:E6:F1:17:"
                              "65:5E:28:C4:06:0D:A1:A3:F4:C2",
                              "87:3F:46:85:FA:7F:56:36:25:25:2E:6D:36:BC:D7:F1:6F:C2:49:51:F2:64:"
                              "E4:7E:1B:95:4F:49:08:CD:CA:13"}) {
    EXPECT_EQ(fingerprints.count(removed), 0u) << removed;
  }
}

}  // namespace
}  // namespace astrovane
