// The lower limit for provisioning: the same Put requests as keyloom, on one gRPC channel,
// with nothing else around them. With -j N, keeps N requests in flight to seed a store fast.
// With --txn N, writes the pairs instead in transactions of N keys, one after another, as
// keyloom-sync writes new keys: each key guarded by a compare of its mod revision with 0, a put
// when all hold, a read of each key otherwise; the lower limit for applying a plan.
//   raw_put [-j N | --txn N] [--user NAME:PASSWORD] [--cacert FILE] [--cert FILE --key FILE] ENDPOINT PAIRS_FILE
// PAIRS_FILE holds one "key<TAB>value" per line. ENDPOINT is HOST:PORT, http://HOST:PORT, or
// https://HOST:PORT for TLS (verified against --cacert, or the platform's trust without it; --cert and
// --key present a client certificate). --user authenticates once and sends the token with every put.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kv.grpc.pb.h"

namespace {

struct Pair {
  std::string key, value;
};

// The command-line options and arguments.
struct Options {
  size_t inFlight = 1;
  size_t txnKeys = 0;  // keys per transaction; 0: one put per key
  std::string user, password;  // empty user: no authentication
  std::string cacert, cert, key;
  std::string endpoint, pairsFile;
};

// The key<TAB>value pairs of the file, in file order.
std::vector<Pair> readPairs(const char* path) {
  std::ifstream in(path);
  std::vector<Pair> pairs;
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) pairs.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return pairs;
}

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Reports a failed request and returns the exit status for it.
int fail(const grpc::Status& status) {
  std::cerr << "raw_put: " << status.error_message() << "\n";
  return 1;
}

// Prints the usage and returns the exit status for a wrong command line.
int usage() {
  std::cerr << "usage: raw_put [-j N | --txn N] [--user NAME:PASSWORD] [--cacert FILE] [--cert FILE --key FILE]"
               " ENDPOINT PAIRS_FILE\n";
  return 2;
}

// Parses the command line into options; false when it is not a valid one.
bool parseOptions(int argc, char** argv, Options* options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool takesValue =
        arg == "-j" || arg == "--txn" || arg == "--user" || arg == "--cacert" || arg == "--cert" || arg == "--key";
    if (!takesValue) {
      positional.emplace_back(arg);
      continue;
    }
    if (i + 1 == argc) return false;
    std::string value = argv[++i];
    if (arg == "-j") {
      options->inFlight = std::strtoul(value.c_str(), nullptr, 10);
    } else if (arg == "--txn") {
      options->txnKeys = std::strtoul(value.c_str(), nullptr, 10);
      if (options->txnKeys == 0) return false;
    } else if (arg == "--user") {
      // A name never holds a colon, a password may: split at the first one.
      size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      options->user = value.substr(0, colon);
      options->password = value.substr(colon + 1);
    } else if (arg == "--cacert") {
      options->cacert = value;
    } else if (arg == "--cert") {
      options->cert = value;
    } else {
      options->key = value;
    }
  }
  if (positional.size() != 2 || options->cert.empty() != options->key.empty()) return false;
  options->endpoint = positional[0];
  options->pairsFile = positional[1];
  return true;
}

// The channel to the endpoint: TLS for https://, plaintext otherwise; nullptr when a file cannot be read.
std::shared_ptr<grpc::Channel> openChannel(const Options& options) {
  std::string target = options.endpoint;
  bool tls = target.rfind("https://", 0) == 0;
  if (tls) {
    target.erase(0, std::strlen("https://"));
  } else if (target.rfind("http://", 0) == 0) {
    target.erase(0, std::strlen("http://"));
  }
  if (!tls) {
    if (!options.cacert.empty() || !options.cert.empty()) {
      std::cerr << "raw_put: --cacert, --cert and --key need an https:// endpoint\n";
      return nullptr;
    }
    return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }
  grpc::SslCredentialsOptions ssl;
  const std::pair<const std::string*, std::string*> files[] = {
      {&options.cacert, &ssl.pem_root_certs}, {&options.cert, &ssl.pem_cert_chain}, {&options.key, &ssl.pem_private_key}};
  for (auto [path, pem] : files) {
    if (path->empty()) continue;
    std::optional<std::string> content = readFile(*path);
    if (!content) {
      std::cerr << "raw_put: cannot read " << *path << "\n";
      return nullptr;
    }
    *pem = *content;
  }
  return grpc::CreateChannel(target, grpc::SslCredentials(ssl));
}

// Authenticates as the user once; the token goes into `token`. Returns the exit status, 0 on success.
int authenticate(const std::shared_ptr<grpc::Channel>& channel, const Options& options, std::string* token) {
  auto auth = etcdserverpb::Auth::NewStub(channel);
  etcdserverpb::AuthenticateRequest request;
  request.set_name(options.user);
  request.set_password(options.password);
  etcdserverpb::AuthenticateResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status status = auth->Authenticate(&context, request, &response);
  if (!status.ok()) return fail(status);
  *token = response.token();
  return 0;
}

// One put after another, as a provisioning run does them; each carries the token when there is one.
int putInSequence(etcdserverpb::KV::Stub& stub, const std::vector<Pair>& pairs, const std::string& token) {
  for (const Pair& p : pairs) {
    etcdserverpb::PutRequest request;
    request.set_key(p.key);
    request.set_value(p.value);
    etcdserverpb::PutResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!token.empty()) context.AddMetadata("token", token);
    grpc::Status status = stub.Put(&context, request, &response);
    if (!status.ok()) return fail(status);
  }
  return 0;
}

// An in-flight put of the concurrent mode.
struct Call {
  etcdserverpb::PutRequest request;
  etcdserverpb::PutResponse response;
  grpc::ClientContext context;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<etcdserverpb::PutResponse>> reader;
};

// Up to `inFlight` puts at once over the async API; each carries the token when there is one.
int putConcurrently(etcdserverpb::KV::Stub& stub, const std::vector<Pair>& pairs, size_t inFlight,
                    const std::string& token) {
  grpc::CompletionQueue queue;
  size_t next = 0, pending = 0;
  auto start = [&] {
    auto* call = new Call;
    call->request.set_key(pairs[next].key);
    call->request.set_value(pairs[next].value);
    ++next;
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (!token.empty()) call->context.AddMetadata("token", token);
    call->reader = stub.AsyncPut(&call->context, call->request, &queue);
    call->reader->Finish(&call->response, &call->status, call);
    ++pending;
  };
  while (next < pairs.size() && pending < inFlight) start();
  void* tag;
  bool ok;
  while (pending > 0 && queue.Next(&tag, &ok)) {
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    --pending;
    if (!call->status.ok()) return fail(call->status);
    if (next < pairs.size()) start();
  }
  return 0;
}

// Transactions of `perTxn` guarded puts, one after another; each must succeed.
int putInTransactions(etcdserverpb::KV::Stub& stub, const std::vector<Pair>& pairs, size_t perTxn,
                      const std::string& token) {
  for (size_t start = 0; start < pairs.size(); start += perTxn) {
    etcdserverpb::TxnRequest request;
    for (size_t i = start; i < pairs.size() && i < start + perTxn; ++i) {
      etcdserverpb::Compare* compare = request.add_compare();
      compare->set_result(etcdserverpb::Compare::EQUAL);
      compare->set_target(etcdserverpb::Compare::MOD);
      compare->set_key(pairs[i].key);
      compare->set_mod_revision(0);
      etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
      put->set_key(pairs[i].key);
      put->set_value(pairs[i].value);
      request.add_failure()->mutable_request_range()->set_key(pairs[i].key);
    }
    etcdserverpb::TxnResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!token.empty()) context.AddMetadata("token", token);
    grpc::Status status = stub.Txn(&context, request, &response);
    if (!status.ok()) return fail(status);
    if (!response.succeeded()) {
      std::cerr << "raw_put: a transaction's guard failed: a key existed already\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Reads the pairs, opens the channel, authenticates when asked to, and puts the pairs.
int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) return usage();
  std::vector<Pair> pairs = readPairs(options.pairsFile.c_str());
  auto channel = openChannel(options);
  if (!channel) return 2;
  std::string token;
  if (!options.user.empty()) {
    if (int status = authenticate(channel, options, &token)) return status;
  }
  auto stub = etcdserverpb::KV::NewStub(channel);
  if (options.txnKeys > 0) return putInTransactions(*stub, pairs, options.txnKeys, token);
  return options.inFlight > 1 ? putConcurrently(*stub, pairs, options.inFlight, token)
                              : putInSequence(*stub, pairs, token);
}
