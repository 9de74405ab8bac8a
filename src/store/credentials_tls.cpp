#include "credentials_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "credentials_pem.h"
#include "file_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslConnection = std::unique_ptr<SSL, decltype(&SSL_free)>;
using NameList = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

// How long, at most, to wait after the handshake for the server's word on the client certificate.
constexpr auto kAlertWait = std::chrono::milliseconds(300);

// What the handshake showed, gathered by OpenSSL's callbacks as it went on.
struct HandshakeLog {
  bool serverSpokeTls = false;        // a handshake message or an alert came from the server
  bool certificateRequested = false;  // the server asked for a client certificate
  int alert = -1;                     // the alert the server ended the connection with, or -1
  long verifyError = X509_V_OK;       // the first problem found with the server's certificates
  int verifyDepth = 0;                // where in the server's chain it was found (0: its own)
  Certificate failedCertificate{nullptr, X509_free};  // the certificate it was found with
};

HandshakeLog* logOf(SSL* ssl) { return static_cast<HandshakeLog*>(SSL_get_app_data(ssl)); }

// OpenSSL's message callback: notes the messages that came from the server.
void noteMessage(int written, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  if (written) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(buf);
  HandshakeLog* log = logOf(ssl);
  if (contentType == SSL3_RT_HANDSHAKE) {
    log->serverSpokeTls = true;
    if (len > 0 && bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) log->certificateRequested = true;
  } else if (contentType == SSL3_RT_ALERT && len >= 2) {
    log->serverSpokeTls = true;
    if (bytes[1] != SSL_AD_CLOSE_NOTIFY) log->alert = bytes[1];
  }
}

// OpenSSL's verify callback: notes the first problem with the server's certificates and stops
// there, as the store client's own check does. The handshake goes on, so that the server's view of
// the client certificate is seen too.
int noteVerification(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeLog* log = logOf(ssl);
  if (log->verifyError == X509_V_OK) {
    log->verifyError = X509_STORE_CTX_get_error(store);
    log->verifyDepth = X509_STORE_CTX_get_error_depth(store);
    if (X509* certificate = X509_STORE_CTX_get_current_cert(store)) {
      X509_up_ref(certificate);
      log->failedCertificate.reset(certificate);
    }
  }
  return 0;
}

// A text of OpenSSL's, starting in lower case as the tool's messages do.
std::string lowerFirst(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "2026-12-16 03:00:00 UTC" for a certificate's time.
std::string dateOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// A distinguished name as one line, e.g. "CN=keyloom test CA".
std::string nameText(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !name) return "";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// The host names and addresses a certificate is for, e.g. "DNS:localhost, IP:127.0.0.1"; its common
// name when it lists none.
std::string hostNamesOf(X509* certificate) {
  std::string names;
  NameList list(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
                GENERAL_NAMES_free);
  for (int i = 0; list && i < sk_GENERAL_NAME_num(list.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list.get(), i);
    std::string entry;
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      entry = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
    } else if (name->type == GEN_IPADD) {
      const ASN1_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      int length = ASN1_STRING_length(ip);
      if (length == 4 || length == 16) inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text);
      entry = std::string("IP:") + text;
    }
    if (!entry.empty()) names += (names.empty() ? "" : ", ") + entry;
  }
  if (names.empty()) names = "only " + nameText(X509_get_subject_name(certificate));
  return names;
}

// Where the trust for TLS endpoints comes from, as the store client takes it, for texts.
std::string trustSource(const Credentials& credentials) {
  if (!credentials.caPem.empty()) return "ETCDCTL_CACERT " + credentials.caPath;
  const char* roots = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  if (roots && *roots) return std::string("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH ") + roots;
  return "the system's trust store";
}

// Loads the trust that the store client verifies servers against: ETCDCTL_CACERT's certificates,
// else GRPC_DEFAULT_SSL_ROOTS_FILE_PATH's (read by gRPC from the environment), else the system's.
void loadTrust(SSL_CTX* context, const Credentials& credentials) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  const char* roots = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  if (!credentials.caPem.empty()) {
    Bio bio = memoryBio(credentials.caPem);
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  } else if (roots && *roots) {
    X509_STORE_load_file(store, roots);
  } else {
    SSL_CTX_set_default_verify_paths(context);
  }
}

// Presents the client certificate, its chain and its key on the connection.
void presentClientCertificate(SSL* ssl, const Credentials& credentials) {
  Bio bio = memoryBio(credentials.certPem);
  Certificate leaf(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr), X509_free);
  SSL_use_certificate(ssl, leaf.get());
  while (X509* issuer = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) SSL_add0_chain_cert(ssl, issuer);
  bool encrypted;
  PrivateKey key = firstPrivateKey(credentials.keyPem, &encrypted);
  SSL_use_PrivateKey(ssl, key.get());
}

bool isIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A connection set up as the store client's: SNI and the name check for `host` (gRPC sends no SNI
// for an address), HTTP/2 by ALPN, the client certificate, and the callbacks that fill `log`.
SslConnection newConnection(SSL_CTX* context, int fd, const std::string& host, const Credentials& credentials,
                            HandshakeLog* log) {
  SslConnection ssl(SSL_new(context), SSL_free);
  if (!ssl) throw std::bad_alloc();
  SSL_set_fd(ssl.get(), fd);
  SSL_set_app_data(ssl.get(), log);
  SSL_set_msg_callback(ssl.get(), noteMessage);
  bool address = isIpAddress(host);
  if (!address) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (!credentials.skipVerify) {
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, noteVerification);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (address) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  static const unsigned char kHttp2[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), kHttp2, sizeof kHttp2);
  if (!credentials.certPem.empty()) presentClientCertificate(ssl.get(), credentials);
  return ssl;
}

// How one step of the connection ended.
enum class StepEnd { Done, Failed, TimedOut };

// Repeats `step` (SSL_connect or SSL_read on the non-blocking socket) until it completes, fails or
// `deadline` passes.
template <typename Step>
StepEnd drive(SSL* ssl, int fd, Clock::time_point deadline, Step step) {
  for (;;) {
    int result = step();
    if (result > 0) return StepEnd::Done;
    int error = SSL_get_error(ssl, result);
    short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return StepEnd::Failed;
    if (!awaitDescriptor(fd, events, deadline)) return StepEnd::TimedOut;
  }
}

// Why the store client does not accept the server's certificates.
std::string serverCertificateProblem(const HandshakeLog& log, const std::string& host, const Credentials& credentials) {
  X509* certificate = log.failedCertificate.get();
  if (!certificate) return "server certificate not accepted: " + lowerFirst(X509_verify_cert_error_string(log.verifyError));
  std::string which = log.verifyDepth == 0
                          ? "server certificate"
                          : "server certificate's issuer " + nameText(X509_get_subject_name(certificate));
  switch (log.verifyError) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "server certificate does not name " + host + " (it names " + hostNamesOf(certificate) + ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return which + " expired on " + dateOf(X509_get0_notAfter(certificate));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return which + " not valid before " + dateOf(X509_get0_notBefore(certificate));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "server certificate not trusted by " + trustSource(credentials) + " (issued by " +
             nameText(X509_get_issuer_name(certificate)) + ")";
    default:
      return which + " not accepted: " + lowerFirst(X509_verify_cert_error_string(log.verifyError));
  }
}

// True when `name` is one of `names`.
bool listed(const STACK_OF(X509_NAME)* names, const X509_NAME* name) {
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i)
    if (X509_NAME_cmp(sk_X509_NAME_value(names, i), name) == 0) return true;
  return false;
}

// Why the server ended the handshake with an alert; about the client certificate when it had asked for one.
std::string refusalProblem(SSL* ssl, const HandshakeLog& log, const Credentials& credentials) {
  std::string alert = lowerFirst(SSL_alert_desc_string_long(log.alert));
  if (!log.certificateRequested) return "TLS handshake refused by the server (" + alert + ")";
  if (credentials.certPem.empty()) return "the server requires a client certificate; ETCDCTL_CERT is not set";
  const std::string refused = "client certificate refused by the server: ";
  Certificate mine = firstCertificate(credentials.certPem);
  if (X509_cmp_current_time(X509_get0_notAfter(mine.get())) < 0)
    return refused + "it expired on " + dateOf(X509_get0_notAfter(mine.get()));
  if (X509_cmp_current_time(X509_get0_notBefore(mine.get())) > 0)
    return refused + "not valid before " + dateOf(X509_get0_notBefore(mine.get()));
  // The server names the authorities it trusts for client certificates, as most servers do.
  const STACK_OF(X509_NAME)* trusted = SSL_get0_peer_CA_list(ssl);
  if (sk_X509_NAME_num(trusted) > 0 && !listed(trusted, X509_get_issuer_name(mine.get())))
    return refused + "issued by " + nameText(X509_get_issuer_name(mine.get())) + ", which the server does not trust";
  return refused + alert;
}

// The outcome of the handshake and the brief read after it.
TlsCheck handshake(int fd, const std::string& host, const Credentials& credentials, Clock::time_point deadline) {
  SslContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) throw std::bad_alloc();
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  if (!credentials.skipVerify) loadTrust(context.get(), credentials);
  HandshakeLog log;
  SslConnection ssl = newConnection(context.get(), fd, host, credentials, &log);
  StepEnd end = drive(ssl.get(), fd, deadline, [&] { return SSL_connect(ssl.get()); });
  unsigned long failure = ERR_peek_last_error();
  if (end == StepEnd::Done) {
    char buffer[256];
    drive(ssl.get(), fd, std::min(deadline, Clock::now() + kAlertWait),
          [&] { return SSL_read(ssl.get(), buffer, sizeof buffer); });
  }
  TlsCheck check;
  if (!log.serverSpokeTls) {
    check.answer = end == StepEnd::TimedOut ? TlsAnswer::Silence : TlsAnswer::NotTls;
    return check;
  }
  check.answer = TlsAnswer::Tls;
  const unsigned char* protocol = nullptr;
  unsigned int protocolLength = 0;
  SSL_get0_alpn_selected(ssl.get(), &protocol, &protocolLength);
  if (!credentials.skipVerify && log.verifyError != X509_V_OK)
    check.problem = serverCertificateProblem(log, host, credentials);
  else if (log.alert >= 0)
    check.problem = refusalProblem(ssl.get(), log, credentials);
  else if (end == StepEnd::TimedOut)
    check.problem = "the TLS handshake did not finish in time";
  else if (end == StepEnd::Failed)
    check.problem = "TLS handshake failed: " + lowerFirst(failure ? ERR_reason_error_string(failure) : "connection closed");
  else if (protocolLength != 2 || std::string_view(reinterpret_cast<const char*>(protocol), 2) != "h2")
    check.problem = "the server does not offer HTTP/2 over TLS";
  return check;
}

}  // namespace

TlsCheck checkTls(int fd, const std::string& host, const Credentials& credentials, Clock::time_point deadline) {
  ERR_clear_error();
  TlsCheck check = handshake(fd, host, credentials, deadline);
  ERR_clear_error();  // the handshake's failures are no concern of the store client's connections
  return check;
}
