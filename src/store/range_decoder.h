#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

// What a range request returned: its pairs in the store's order, packed one after another as
// key size, key, value size, value (sizes as varints). Read them with forEachPair.
struct RangeResult {
  std::unique_ptr<char, void (*)(void*)> bytes{nullptr, std::free};
  size_t size = 0;
  bool more = false;  // the response says keys of the range were left out of it
  int64_t revision = 0;  // the store's revision when it answered (the response header's)
  uint64_t clusterId = 0;  // the id of the etcd cluster that answered (the response header's)
  int64_t compactedFrom = 0;  // a paged read: the revision it had pinned when the store was compacted past it, 0 if none
};

// When a pair's key was created and how often it was written since: its KeyValue's create_revision
// and version (a key deleted and put again starts again at version 1).
struct KeyHistory {
  int64_t createRevision;
  int64_t version;
};

// Receives one pair of a range result: views into the result's buffer.
using PairVisitor = std::function<void(std::string_view key, std::string_view value)>;

// Turns `range`, which holds a serialized etcd RangeResponse in a malloc'd block, into its packed
// pairs: rewritten in place, then shrunk, and sets `more`, `revision` and `clusterId` from the
// response; when
// `modRevisions` is given, appends each pair's mod_revision to it, in the pairs' order, and when
// `histories` is given, each pair's create_revision and version. Decodes every encoding exactly as
// protobuf would; throws Error with gRPC's unmarshal text where protobuf would refuse the bytes.
void packRangeResponse(RangeResult* range, std::vector<int64_t>* modRevisions = nullptr,
                       std::vector<KeyHistory>* histories = nullptr);

// Calls visit(key, value) for each pair of `range`, in the store's order. The views point into
// `range` and stay valid while it lives.
void forEachPair(const RangeResult& range, const PairVisitor& visit);

// Reads the pair at *pos of `range` (0 for the first) into *key and *value and moves *pos on to
// the next; returns false, reading nothing, when no pair is left. The views are as forEachPair's.
bool nextPair(const RangeResult& range, size_t* pos, std::string_view* key, std::string_view* value);
