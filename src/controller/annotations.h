// The annotations the controllers read on request objects.
#pragma once

namespace morwick::controller {

// The annotation domain of this product.
inline constexpr char kAnnotationDomain[] = "morwick.io";
// The policy under which a request is signed: "morwick.io/policy-name".
inline constexpr char kPolicyNameAnnotation[] = "morwick.io/policy-name";
// The requested lifetime of a CertificateSigningRequest's certificate ("1h30m").
inline constexpr char kRequestDurationAnnotation[] =
    "experimental.cert-manager.io/request-duration";

}  // namespace morwick::controller
