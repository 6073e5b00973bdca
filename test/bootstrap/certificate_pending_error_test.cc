/*
 * Checks the text of the error for a certificate that is not issued yet, and that its fields can
 * be recovered from a wrapped error. The same value is printed directly and through the general
 * error type, and both texts must agree.
 */
#include "bootstrap/certificate_pending_error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "bootstrap/client_interface.h"  // compiled here so that the contract stays buildable

namespace morwick::bootstrap {
namespace {

TEST(CertificatePendingErrorTest, MessageFollowsBackendAndStatus) {
  struct Case {
    CertificatePendingError pending;
    const char* message;
  };
  // The first field selects the wording: a pickup ID, a bare certificate name or a certificate
  // request. An empty status prints as <unknown>.
  const Case cases[] = {
      {{"Morwick", "abc", ""},
       "certificate with pickup ID abc is not yet issued, it has status <unknown>"},
      {{"Morwick", "abc", "REQUESTED"},
       "certificate with pickup ID abc is not yet issued, it has status REQUESTED"},
      {{"ORB", "\\QOR\\Policy\\x", "pending"},
       "certificate \\QOR\\Policy\\x is not yet issued, it has status pending"},
      {{"NEB", "r-1", "PENDING"},
       "certificate request r-1 is not yet issued, it has status PENDING"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pending.String(), c.message);
    EXPECT_EQ(NewCertificatePendingError(c.pending).message(), c.message);
  }
}

TEST(CertificatePendingErrorTest, RecognisedThroughWrapping) {
  base::Error wrapped = base::Errorf("while fetching: %w",
                                     NewCertificatePendingError({"Morwick", "id-7", "PENDING"}));
  const CertificatePendingError* pending = wrapped.As<CertificatePendingError>();
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->pickup_id, "id-7");
  EXPECT_EQ(pending->status, "PENDING");
  // With %s only the text is carried over, so the type can no longer be found.
  EXPECT_FALSE(base::Errorf("while fetching: %s", NewCertificatePendingError({}))
                   .Is<CertificatePendingError>());
}

}  // namespace
}  // namespace morwick::bootstrap
