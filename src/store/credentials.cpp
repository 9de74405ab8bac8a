#include "credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "credentials_pem.h"
#include "error.h"
#include "file_io.h"

namespace {

// The value of a variable, or "" when it is unset.
std::string variable(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value ? value : "";
}

// The content of the file that variable `name` names; it must hold a PEM certificate.
std::string readCertificates(const char* name, const std::string& path) {
  std::string pem = readFile(path);
  if (!firstCertificate(pem)) throw Error(std::string(name) + " " + path + ": no PEM certificate in the file");
  return pem;
}

// A client certificate is given with its key or not at all.
void requireCertificateAndKeyTogether(const std::string& certPath, const std::string& keyPath) {
  if (!certPath.empty() && keyPath.empty())
    throw Error("ETCDCTL_CERT is set but ETCDCTL_KEY is not: a client certificate needs both");
  if (certPath.empty() && !keyPath.empty())
    throw Error("ETCDCTL_KEY is set but ETCDCTL_CERT is not: a client certificate needs both");
}

// Reads the client certificate and its key, and checks that they belong together.
void readClientCertificate(Credentials* credentials, const std::string& certPath, const std::string& keyPath) {
  credentials->certPem = readCertificates("ETCDCTL_CERT", certPath);
  credentials->keyPem = readFile(keyPath);
  bool encrypted;
  PrivateKey key = firstPrivateKey(credentials->keyPem, &encrypted);
  if (!key && encrypted)
    throw Error("ETCDCTL_KEY " + keyPath + ": the private key is encrypted; keyloom reads only unencrypted keys");
  if (!key) throw Error("ETCDCTL_KEY " + keyPath + ": no PEM private key in the file");
  Certificate certificate = firstCertificate(credentials->certPem);
  if (X509_check_private_key(certificate.get(), key.get()) != 1)
    throw Error("ETCDCTL_KEY " + keyPath + ": the private key does not match the certificate in " + certPath);
}

// A boolean variable, read as etcdctl reads it (Go's boolean words); unset or empty is false.
bool booleanVariable(const EnvironmentLookup& lookup, const char* name) {
  std::string value = variable(lookup, name);
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"})
    if (value == word) return true;
  for (const char* word : {"", "0", "f", "F", "FALSE", "false", "False"})
    if (value == word) return false;
  throw Error(std::string(name) + ": invalid boolean value \"" + value + "\"");
}

}  // namespace

Credentials credentialsFromEnvironment(const EnvironmentLookup& lookup) {
  Credentials credentials;
  std::string caPath = variable(lookup, "ETCDCTL_CACERT");
  std::string certPath = variable(lookup, "ETCDCTL_CERT"), keyPath = variable(lookup, "ETCDCTL_KEY");
  std::string user = variable(lookup, "ETCDCTL_USER"), password = variable(lookup, "ETCDCTL_PASSWORD");
  // Settings that cannot work are refused before any file is read.
  size_t colon = user.find(':');
  if (!user.empty() && colon == std::string::npos && password.empty())
    throw Error("ETCDCTL_USER names no password: write it as name:password or set ETCDCTL_PASSWORD");
  requireCertificateAndKeyTogether(certPath, keyPath);
  credentials.skipVerify = booleanVariable(lookup, "ETCDCTL_INSECURE_SKIP_TLS_VERIFY");

  credentials.caPath = caPath;
  if (!caPath.empty()) credentials.caPem = readCertificates("ETCDCTL_CACERT", caPath);
  if (!certPath.empty()) readClientCertificate(&credentials, certPath, keyPath);
  ERR_clear_error();  // what the checks left in OpenSSL's error queue is no concern of the TLS connections
  // As etcdctl reads them: with a password variable the user variable is the whole name, colons
  // included; otherwise it is split at its first colon, and "name:" is an empty password.
  if (!user.empty() && !password.empty()) {
    credentials.user = user;
    credentials.password = password;
  } else if (!user.empty()) {
    credentials.user = user.substr(0, colon);
    credentials.password = user.substr(colon + 1);
  }
  return credentials;
}

bool wantsTls(const Credentials& credentials) {
  return !credentials.caPem.empty() || !credentials.certPem.empty() || credentials.skipVerify;
}
