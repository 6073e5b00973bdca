/*
 * Copies fixtures into a temporary directory and reads them back through the readers that take a
 * path, then gives the same readers a path where nothing was written. Parse errors and open errors
 * must both reach the caller.
 */
#include "pki/files.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

TEST(FilesTest, ReadersPassFileContentsAndReadErrors) {
  testing::TempDir dir;
  // Despite its name, cert.pem holds a CSR, so opening it succeeds and the failure has to come
  // from the parser.
  const std::string cert = dir.Write("cert.pem", testing::ReadTestdata("p256.csr.pem"));
  const std::string key = dir.Write("key.pem", testing::ReadTestdata("p256.trad.pem"));
  const std::string pub = dir.Write("pub.pem", testing::ReadTestdata("p256.pub.pem"));
  const std::string missing = dir.path() + "/missing.pem";

  EXPECT_TRUE(ParsePrivateKeyFile(key).has_value());
  EXPECT_TRUE(ParsePrivateKeyFromPemFile(key).has_value());
  EXPECT_TRUE(ParsePublicKeyFile(pub).has_value());
  // A CSR is not a certificate: the PEM reader's error comes through.
  EXPECT_TRUE(
      ParseCertificateFile(cert).error().message().starts_with("error parsing TLS certificate: "));

  const std::string open_error = "open " + missing + ": no such file or directory";
  EXPECT_EQ(ParseCertificateFile(missing).error().message(), open_error);
  // The error keeps its not-found classification on the way through, not just its text.
  EXPECT_TRUE(base::IsNotExist(ParseCertificateFile(missing).error()));
  EXPECT_EQ(ParsePrivateKeyFile(missing).error().message(), open_error);
  EXPECT_EQ(ParsePublicKeyFile(missing).error().message(), open_error);
  // This reader puts its own prefix and the quoted path in front, where the three above return the
  // open error unchanged.
  EXPECT_EQ(ParsePrivateKeyFromPemFile(missing).error().message(),
            "failed to fetch NEB authentication private key \"" + missing + "\": " + open_error);
}

}  // namespace
}  // namespace morwick::pki
