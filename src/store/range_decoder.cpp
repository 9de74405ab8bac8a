#include "range_decoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"

// The response is decoded by the rules of protobuf's own parser (version 3.21), so that it reads
// every encoding a server may send as the generated RangeResponse would, and refuses what that
// refuses:
// - fields may come in any order and repeat; the last key and the last value of a KeyValue count,
//   and a KeyValue without one has it empty;
// - a tag is a varint of at most 5 bytes whose value is cut to 32 bits; field number 0, an end
//   group tag outside its group, and wire types 6 and 7 are refused;
// - a field of an unknown number, or of a known number with another wire type than its own, is
//   skipped as an unknown field: a varint of at most 10 bytes, 8 or 4 bytes, a length and that
//   many bytes, or a group up to the end group tag of its own number;
// - a length is a varint of at most 5 bytes up to 2^31 - 17 (INT_MAX less protobuf's 16 bytes of
//   slop), and nothing may reach past the end of the message or group holding it;
// - messages and groups nest at most 100 deep below the top-level message, and the header is
//   read as a message too, so its contents are checked by the same rules.
//
// The pairs are packed over the bytes already read. A pair's packed form is never longer than its
// KeyValue's encoding: that spends at least two bytes on the KeyValue's own tag and length, and on
// a key it holds a tag byte, a length varint no shorter than the packed size varint, and the bytes;
// a missing key costs one byte in the packed form (a zero size) and nothing in the encoding. The
// same holds for the value, so the two bytes of framing cover both missing fields. All other fields
// of the response only add to the lead, so the packed pairs end at or before the next unread byte.

namespace {

const char kUnmarshalError[] = "rpc error: code = Internal desc = grpc: failed to unmarshal the received message";

// How many messages and groups protobuf lets nest below the top-level message.
constexpr int kRecursionLimit = 100;
// The longest length protobuf accepts in a length prefix: INT_MAX less its 16 bytes of slop.
constexpr uint64_t kMaxLength = INT32_MAX - 16;
// The most bytes protobuf reads for a tag, a length and any other varint.
constexpr int kMaxTagBytes = 5;
constexpr int kMaxLengthBytes = 5;
constexpr int kMaxVarintBytes = 10;

// Tags (field number << 3 | wire type) of the fields that are read rather than skipped.
constexpr uint32_t kHeaderTag = 1 << 3 | 2;    // RangeResponse.header, a ResponseHeader message
constexpr uint32_t kKeyValueTag = 2 << 3 | 2;  // RangeResponse.kvs, a KeyValue message
constexpr uint32_t kMoreTag = 3 << 3 | 0;      // RangeResponse.more, a bool
constexpr uint32_t kKeyTag = 1 << 3 | 2;       // KeyValue.key, bytes
constexpr uint32_t kCreateRevisionTag = 2 << 3 | 0;  // KeyValue.create_revision, an int64
constexpr uint32_t kModRevisionTag = 3 << 3 | 0;  // KeyValue.mod_revision, an int64
constexpr uint32_t kVersionTag = 4 << 3 | 0;      // KeyValue.version, an int64
constexpr uint32_t kRevisionTag = 3 << 3 | 0;     // ResponseHeader.revision, an int64
constexpr uint32_t kClusterIdTag = 1 << 3 | 0;    // ResponseHeader.cluster_id, a uint64
constexpr uint32_t kValueTag = 5 << 3 | 2;     // KeyValue.value, bytes

[[noreturn]] void fail() { throw Error(kUnmarshalError); }

// A read position in the response and the end of the message (or the group's message) it is in.
struct Reader {
  const char* data;
  size_t pos;
  size_t end;
};

// Where the last key and the last value of one KeyValue lie in the response.
struct PairFields {
  size_t keyAt = 0, keySize = 0;
  size_t valueAt = 0, valueSize = 0;
  int64_t modRevision = 0;  // the last mod_revision
  KeyHistory history{0, 0};  // the last create_revision and the last version
};

// Reads a varint of at most maxBytes bytes; bits beyond 64 are dropped, as protobuf drops them.
uint64_t readVarint(Reader& r, int maxBytes) {
  if (r.pos < r.end && !(r.data[r.pos] & 0x80)) return static_cast<uint8_t>(r.data[r.pos++]);  // most are one byte
  uint64_t value = 0;
  for (int i = 0; i < maxBytes && r.pos < r.end; ++i) {
    uint8_t byte = static_cast<uint8_t>(r.data[r.pos++]);
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  fail();
}

// Reads a field's tag: its number << 3 | its wire type.
uint32_t readTag(Reader& r) { return static_cast<uint32_t>(readVarint(r, kMaxTagBytes)); }

// Reads a length prefix; what it counts must fit in the rest of the message.
size_t readLength(Reader& r) {
  uint64_t length = readVarint(r, kMaxLengthBytes);
  if (length > kMaxLength || length > r.end - r.pos) fail();
  return length;
}

// Steps over `count` bytes of the message.
void skipBytes(Reader& r, size_t count) {
  if (count > r.end - r.pos) fail();
  r.pos += count;
}

// The reader of the length-delimited message at r.pos, which r then steps over.
Reader enterMessage(Reader& r) {
  size_t length = readLength(r);
  Reader inner{r.data, r.pos, r.pos + length};
  r.pos += length;
  return inner;
}

// Refuses a message or group nested past the recursion limit. `depth` counts down from the limit
// at the top-level message, one for each message or group entered, as protobuf counts it.
void checkDepth(int depth) {
  if (depth < 0) fail();
}

void skipGroup(Reader& r, uint32_t startTag, int depth);

// Steps over the value of a field that is not read, checking it as protobuf checks unknown fields.
void skipField(Reader& r, uint32_t tag, int depth) {
  if (tag >> 3 == 0) fail();
  switch (tag & 7) {
    case 0:
      readVarint(r, kMaxVarintBytes);
      return;
    case 1:
      skipBytes(r, 8);
      return;
    case 2:
      skipBytes(r, readLength(r));
      return;
    case 3:
      skipGroup(r, tag, depth - 1);
      return;
    case 5:
      skipBytes(r, 4);
      return;
    default:  // an end group tag without its group, or wire type 6 or 7
      fail();
  }
}

// Steps over a group's fields and its end group tag, which must carry the start tag's number.
void skipGroup(Reader& r, uint32_t startTag, int depth) {
  checkDepth(depth);
  while (r.pos < r.end) {
    uint32_t tag = readTag(r);
    if (tag == startTag + 1) return;
    skipField(r, tag, depth);
  }
  fail();
}

// Reads a header into range->revision and range->clusterId, each such field replacing the one
// before, and checks the rest: its fields are all varints, which protobuf reads with the same rules
// as unknown varints. A header that comes again is merged into the first, as protobuf merges it: it
// changes only what it holds.
void readHeader(Reader r, int depth, RangeResult* range) {
  checkDepth(depth);
  while (r.pos < r.end) {
    uint32_t tag = readTag(r);
    if (tag == kRevisionTag)
      range->revision = static_cast<int64_t>(readVarint(r, kMaxVarintBytes));
    else if (tag == kClusterIdTag)
      range->clusterId = readVarint(r, kMaxVarintBytes);
    else
      skipField(r, tag, depth);
  }
}

// Finds the last key, value, mod_revision, create_revision and version of one KeyValue message.
PairFields readKeyValue(Reader r, int depth) {
  checkDepth(depth);
  PairFields pair;
  while (r.pos < r.end) {
    uint32_t tag = readTag(r);
    if (tag == kKeyTag) {
      pair.keySize = readLength(r);
      pair.keyAt = r.pos;
      r.pos += pair.keySize;
    } else if (tag == kValueTag) {
      pair.valueSize = readLength(r);
      pair.valueAt = r.pos;
      r.pos += pair.valueSize;
    } else if (tag == kModRevisionTag) {
      pair.modRevision = static_cast<int64_t>(readVarint(r, kMaxVarintBytes));
    } else if (tag == kCreateRevisionTag) {
      pair.history.createRevision = static_cast<int64_t>(readVarint(r, kMaxVarintBytes));
    } else if (tag == kVersionTag) {
      pair.history.version = static_cast<int64_t>(readVarint(r, kMaxVarintBytes));
    } else {
      skipField(r, tag, depth);
    }
  }
  return pair;
}

// The bytes the shortest varint encoding of `value` takes.
size_t varintSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Writes the shortest varint encoding of `value` at `out`.
void writeVarint(char* out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>(value | 0x80);
  *out = static_cast<char>(value);
}

// Writes one pair's packed form at data[packed], which is at or before its KeyValue's encoding, and
// returns where the next one goes. The packed key may cover a value that came before it in the
// encoding; then the key is set aside while the value moves to its place.
size_t packPair(char* data, size_t packed, const PairFields& pair) {
  size_t keyStart = packed + varintSize(pair.keySize);
  size_t valueSizeAt = keyStart + pair.keySize;
  size_t valueStart = valueSizeAt + varintSize(pair.valueSize);
  if (pair.valueSize > 0 && pair.valueAt < valueSizeAt) {
    std::string key(data + pair.keyAt, pair.keySize);
    std::memmove(data + valueStart, data + pair.valueAt, pair.valueSize);
    std::memcpy(data + keyStart, key.data(), key.size());
  } else {
    // The key came first, or the value lies past the packed key: moved key first, neither
    // overwrites bytes still to be moved.
    std::memmove(data + keyStart, data + pair.keyAt, pair.keySize);
    std::memmove(data + valueStart, data + pair.valueAt, pair.valueSize);
  }
  writeVarint(data + packed, pair.keySize);
  writeVarint(data + valueSizeAt, pair.valueSize);
  return valueStart + pair.valueSize;
}

// Reads a RangeResponse of data[0, size) and packs its pairs over it; returns the packed size. Sets
// the range's `more` from the response's last `more` field (any varint but 0 is true, as for
// protobuf's bool) and its revision from the last header's; appends each pair's mod_revision to
// *modRevisions and its create_revision and version to *histories, each when given.
size_t packPairs(char* data, size_t size, RangeResult* range, std::vector<int64_t>* modRevisions,
                 std::vector<KeyHistory>* histories) {
  Reader r{data, 0, size};
  size_t packed = 0;
  while (r.pos < r.end) {
    uint32_t tag = readTag(r);
    if (tag == kKeyValueTag) {
      Reader keyValue = enterMessage(r);
      PairFields pair = readKeyValue(keyValue, kRecursionLimit - 1);
      packed = packPair(data, packed, pair);
      if (modRevisions) modRevisions->push_back(pair.modRevision);
      if (histories) histories->push_back(pair.history);
    } else if (tag == kHeaderTag) {
      readHeader(enterMessage(r), kRecursionLimit - 1, range);
    } else if (tag == kMoreTag) {
      range->more = readVarint(r, kMaxVarintBytes) != 0;
    } else {
      skipField(r, tag, kRecursionLimit);
    }
  }
  return packed;
}

// Reads a packed size; the packed form is our own, so it is trusted.
uint64_t readPackedSize(const char* data, size_t* pos) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t byte = static_cast<uint8_t>(data[(*pos)++]);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
}

}  // namespace

void packRangeResponse(RangeResult* range, std::vector<int64_t>* modRevisions, std::vector<KeyHistory>* histories) {
  char* data = range->bytes.get();
  range->more = false;
  range->revision = 0;
  range->clusterId = 0;
  size_t packed = packPairs(data, range->size, range, modRevisions, histories);
  if (char* shrunk = static_cast<char*>(std::realloc(data, packed + 1))) {
    range->bytes.release();
    range->bytes.reset(shrunk);
  }
  range->size = packed;
}

void forEachPair(const RangeResult& range, const PairVisitor& visit) {
  size_t pos = 0;
  std::string_view key, value;
  while (nextPair(range, &pos, &key, &value)) visit(key, value);
}

bool nextPair(const RangeResult& range, size_t* pos, std::string_view* key, std::string_view* value) {
  if (*pos >= range.size) return false;
  const char* data = range.bytes.get();
  size_t keySize = readPackedSize(data, pos);
  *key = std::string_view(data + *pos, keySize);
  *pos += keySize;
  size_t valueSize = readPackedSize(data, pos);
  *value = std::string_view(data + *pos, valueSize);
  *pos += valueSize;
  return true;
}
