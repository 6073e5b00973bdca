// Owning handles for OpenSSL objects and the text of OpenSSL's error queue.
//
//   base::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
//   if (!key) return base::Fail("keygen: %s", base::OpenSSLErrorText());
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace morwick::base {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter<Free>>;

using Asn1IntegerPtr = OpenSSLPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1ObjectPtr = OpenSSLPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1OctetStringPtr = OpenSSLPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1BitStringPtr = OpenSSLPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1TimePtr = OpenSSLPtr<ASN1_TIME, ASN1_TIME_free>;
using BasicConstraintsPtr = OpenSSLPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using BignumPtr = OpenSSLPtr<BIGNUM, BN_clear_free>;
using BioPtr = OpenSSLPtr<BIO, BIO_free_all>;
using EvpMdCtxPtr = OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpMdPtr = OpenSSLPtr<EVP_MD, EVP_MD_free>;
using EvpPkeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpPkeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using ExtendedKeyUsagePtr = OpenSSLPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using GeneralNamesPtr = OpenSSLPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using OsslDecoderCtxPtr = OpenSSLPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using OsslEncoderCtxPtr = OpenSSLPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using Pkcs8PrivKeyInfoPtr = OpenSSLPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509AlgorPtr = OpenSSLPtr<X509_ALGOR, X509_ALGOR_free>;
using X509ExtensionPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509NamePtr = OpenSSLPtr<X509_NAME, X509_NAME_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509ReqPtr = OpenSSLPtr<X509_REQ, X509_REQ_free>;

// Memory allocated by OpenSSL (OPENSSL_malloc), such as the output of i2d_* with a null buffer.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSSLBytesPtr = std::unique_ptr<unsigned char, OpenSSLFree>;

// The messages of the calling thread's OpenSSL error queue, oldest first, joined by
// "; ", and clears the queue. "unknown error" when the queue is empty.
std::string OpenSSLErrorText();

// Clears the calling thread's OpenSSL error queue (after an expected failure).
void ClearOpenSSLErrors();

}  // namespace morwick::base
