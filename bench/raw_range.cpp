// The lower limit for an export: one Range request for every key under a prefix, on one gRPC
// channel, with the result discarded.
//   raw_range ENDPOINT PREFIX      (prints the number of keys)
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <string>

#include "kv.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: raw_range ENDPOINT PREFIX\n";
    return 2;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args);
  auto stub = etcdserverpb::KV::NewStub(channel);
  std::string prefix = argv[2], end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(end);
  etcdserverpb::RangeResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(600));
  grpc::Status status = stub->Range(&context, request, &response);
  if (!status.ok()) {
    std::cerr << "raw_range: " << status.error_message() << "\n";
    return 1;
  }
  std::cout << response.kvs_size() << "\n";
  return 0;
}
