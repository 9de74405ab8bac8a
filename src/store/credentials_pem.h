#pragma once

// PEM texts as OpenSSL objects, shared by the two halves of the credentials module: reading them
// from the environment (credentials.cpp) and the TLS handshake check (credentials_tls.cpp).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A read-only OpenSSL stream over a PEM text.
inline Bio memoryBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free); }

// A passphrase callback that offers none: an encrypted key is refused instead of asked for on a
// terminal that a deploy script does not have. When `asked` is given, it records that a
// passphrase was wanted, which is how an encrypted key shows itself.
inline int noPassphrase(char*, int, int, void* asked) {
  if (asked) *static_cast<bool*>(asked) = true;
  return 0;
}

// The first certificate of a PEM text, or null.
inline Certificate firstCertificate(const std::string& pem) {
  Bio bio = memoryBio(pem);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr), X509_free);
}

// The first private key of a PEM text, or null; *encrypted tells whether it wanted a passphrase.
inline PrivateKey firstPrivateKey(const std::string& pem, bool* encrypted) {
  Bio bio = memoryBio(pem);
  *encrypted = false;
  return PrivateKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, encrypted), EVP_PKEY_free);
}
