#pragma once

#include <functional>
#include <string>

// What the store client presents to a secured store: trust roots, a client certificate, a user.
// Every field may be empty: then the platform's trust, no certificate, no authentication.
struct Credentials {
  std::string caPath;   // the file caPem was read from (ETCDCTL_CACERT), for diagnostics
  std::string caPem;    // certificates that TLS endpoints are verified against
  std::string certPem;  // the client certificate chain presented on TLS connections
  std::string keyPem;   // its private key
  std::string user;     // the user the run authenticates as
  std::string password; // that user's password
  bool skipVerify = false;  // ETCDCTL_INSECURE_SKIP_TLS_VERIFY: TLS without checking the server's certificate
};

// True when the credentials ask for TLS on endpoints that name no scheme, as etcdctl decides it:
// a trust bundle, a client certificate or skipping verification is set.
bool wantsTls(const Credentials& credentials);

// Looks up one environment variable: its value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The credentials that etcd's command-line tools would use: ETCDCTL_CACERT, ETCDCTL_CERT,
// ETCDCTL_KEY (files, read and checked here), ETCDCTL_USER (the whole name when ETCDCTL_PASSWORD
// is set, otherwise "name:password"), ETCDCTL_PASSWORD and ETCDCTL_INSECURE_SKIP_TLS_VERIFY
// ("true"). An empty variable counts as unset. Throws Error for a file that cannot be read or
// holds no usable PEM data, an encrypted key, a certificate without its key or the other way
// round, a key that does not belong to the certificate, and a user without any password.
Credentials credentialsFromEnvironment(const EnvironmentLookup& lookup);
