// The lower limit for provisioning: the same Put requests as keyloom, on one gRPC channel,
// with nothing else around them. With -j N, keeps N requests in flight to seed a store fast.
//   raw_put [-j N] ENDPOINT PAIRS_FILE      (PAIRS_FILE: one "key<TAB>value" per line)
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kv.grpc.pb.h"

namespace {

struct Pair {
  std::string key, value;
};

std::vector<Pair> readPairs(const char* path) {
  std::ifstream in(path);
  std::vector<Pair> pairs;
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) pairs.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return pairs;
}

int fail(const grpc::Status& status) {
  std::cerr << "raw_put: " << status.error_message() << "\n";
  return 1;
}

// One put after another, as a provisioning run does them.
int putInSequence(etcdserverpb::KV::Stub& stub, const std::vector<Pair>& pairs) {
  for (const Pair& p : pairs) {
    etcdserverpb::PutRequest request;
    request.set_key(p.key);
    request.set_value(p.value);
    etcdserverpb::PutResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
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

// Up to `inFlight` puts at once over the async API.
int putConcurrently(etcdserverpb::KV::Stub& stub, const std::vector<Pair>& pairs, size_t inFlight) {
  grpc::CompletionQueue queue;
  size_t next = 0, pending = 0;
  auto start = [&] {
    auto* call = new Call;
    call->request.set_key(pairs[next].key);
    call->request.set_value(pairs[next].value);
    ++next;
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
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

}  // namespace

int main(int argc, char** argv) {
  size_t inFlight = 1;
  int arg = 1;
  if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
    inFlight = std::strtoul(argv[2], nullptr, 10);
    arg = 3;
  }
  if (argc - arg != 2) {
    std::cerr << "usage: raw_put [-j N] ENDPOINT PAIRS_FILE\n";
    return 2;
  }
  std::vector<Pair> pairs = readPairs(argv[arg + 1]);
  auto channel = grpc::CreateChannel(argv[arg], grpc::InsecureChannelCredentials());
  auto stub = etcdserverpb::KV::NewStub(channel);
  return inFlight > 1 ? putConcurrently(*stub, pairs, inFlight) : putInSequence(*stub, pairs);
}
