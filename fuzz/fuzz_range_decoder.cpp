// Arbitrary bytes as the RangeResponse a store sent: the decoder must read exactly the pairs that
// protobuf's generated parser reads, or refuse the bytes with Error exactly when that refuses them.
// Any difference, crash, sanitizer report or other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "error.h"
#include "kv.pb.h"
#include "range_decoder.h"

namespace {

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "fuzz_range_decoder: the decoder and protobuf differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  etcdserverpb::RangeResponse response;
  bool parsed = response.ParseFromArray(data, static_cast<int>(size));

  // A block of exactly the input's size, so that any read past its end is reported.
  RangeResult range;
  range.bytes.reset(static_cast<char*>(std::malloc(size ? size : 1)));
  if (size) std::memcpy(range.bytes.get(), data, size);
  range.size = size;
  bool decoded = true;
  std::vector<int64_t> modRevisions;
  std::vector<KeyHistory> histories;
  try {
    packRangeResponse(&range, &modRevisions, &histories);
  } catch (const Error&) {
    decoded = false;
  }
  if (decoded != parsed) differ(parsed ? "only protobuf accepts the bytes" : "only the decoder accepts the bytes");
  if (!parsed) return 0;

  int i = 0;
  forEachPair(range, [&](std::string_view key, std::string_view value) {
    if (i >= response.kvs_size()) differ("the decoder reads more pairs");
    const etcdserverpb::KeyValue& kv = response.kvs(i++);
    if (key != kv.key()) differ("a key");
    if (value != kv.value()) differ("a value");
    if (modRevisions[i - 1] != kv.mod_revision()) differ("a mod_revision");
    if (histories[i - 1].createRevision != kv.create_revision()) differ("a create_revision");
    if (histories[i - 1].version != kv.version()) differ("a version");
  });
  if (i != response.kvs_size()) differ("the decoder reads fewer pairs");
  if (range.more != response.more()) differ("the more flag");
  if (range.revision != response.header().revision()) differ("the header's revision");
  if (range.clusterId != response.header().cluster_id()) differ("the header's cluster id");
  return 0;
}
