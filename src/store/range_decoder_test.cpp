/*
 * Checks the range decoder against protobuf's generated parser by giving both the same bytes and
 * requiring the same outcome. Small builders assemble the wire format by hand, so that a case can
 * also hold encodings no serializer would write. protobufPairs and decodedPairs each reduce their
 * reader's result to one list, or to nothing when the bytes are refused; the `more` flag, the
 * revisions and the cluster id are appended as made-up pairs, so a single comparison covers
 * everything. One test walks a table of named encodings, the other generates random responses that
 * strain the in-place packing.
 */
#include "range_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "kv.pb.h"

namespace {

using namespace std::string_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the shortest varint, lowest seven bits first. For 300 the loop emits 0xac (the low bits
// 0x2c with the continuation bit set) and shifts, leaving 2, so the result is ac 02. Zero skips
// the loop and still gives one byte. Longer, padded forms can't come from here, which is why the
// cases spell those out as literal bytes.
std::string varint(uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
  return out + static_cast<char>(value);
}

// The number is widened before the shift, so no high bits are lost. tag(2, 2) is 18, the single
// byte 12 in hex; from field number 16 on, a tag takes two bytes. Nothing is checked here: number
// 0 and wire types 6 and 7 are encoded as asked, which the refused cases rely on.
std::string tag(uint32_t number, int wireType) { return varint(uint64_t{number} << 3 | wireType); }

// A length-delimited field.
std::string bytesField(uint32_t number, std::string_view payload) {
  // The length always matches the payload. Cases that need a wrong or truncated length join tag()
  // and varint() themselves.
  return tag(number, 2) + varint(payload.size()) + std::string(payload);
}

// These four differ only in the field number, so where the result is placed decides what it means:
// key("k") and header("k") are the same bytes, 0a 01 6b, and count as a key only inside a keyValue
// body.
std::string key(std::string_view k) { return bytesField(1, k); }
std::string value(std::string_view v) { return bytesField(5, v); }
std::string keyValue(std::string_view body) { return bytesField(2, body); }
std::string header(std::string_view body) { return bytesField(1, body); }

// `depth` groups of field `number`, each nested in the one before, with nothing inside.
std::string nestedGroups(int depth, uint32_t number) {
  // All levels share one field number, so the end tags need no particular order: nestedGroups(2,
  // 9) is 4b 4b 4c 4c. The limit cases use 100 groups directly in the response but 99 inside a
  // KeyValue or header, since that message already takes up one level of the 100 allowed.
  std::string out;
  for (int i = 0; i < depth; ++i) out += tag(number, 3);
  for (int i = 0; i < depth; ++i) out += tag(number, 4);
  return out;
}

// One unknown field of each wire type protobuf skips.
const std::string kUnknownFields = tag(9, 0) + varint(300) + tag(10, 1) + "12345678" + bytesField(11, "xyz") +
                                   tag(12, 3) + tag(13, 0) + varint(1) + tag(12, 4) + tag(14, 5) + "1234";

// A response whose `more` flag is set ends, in the pairs below, with this pair.
const std::pair<std::string, std::string> kMoreMark{"(more)", ""};

// The pair that ends the pairs below: the header's revision and cluster id, and each pair's
// mod_revision, create_revision and version.
std::pair<std::string, std::string> revisionsMark(int64_t revision, uint64_t clusterId,
                                                  const std::vector<int64_t>& modRevisions,
                                                  const std::vector<KeyHistory>& histories) {
  // The decoder fills the two lists separately, so a difference in length is a failure in itself.
  // The loop below stops at the shorter list, which keeps it in bounds after such a failure.
  EXPECT_EQ(modRevisions.size(), histories.size());
  std::string mods;
  // A pair with mod_revision 7, create_revision 5 and version 2 adds "7/5/2,". The separators keep
  // neighbouring numbers from running together into an equal text.
  for (size_t i = 0; i < modRevisions.size() && i < histories.size(); ++i)
    mods += std::to_string(modRevisions[i]) + "/" + std::to_string(histories[i].createRevision) + "/" +
            std::to_string(histories[i].version) + ",";
  return {"(revisions " + std::to_string(revision) + ", cluster " + std::to_string(clusterId) + ")", mods};
}

// The pairs protobuf's generated parser reads from the bytes, or nothing when it refuses them.
std::optional<Pairs> protobufPairs(const std::string& bytes) {
  etcdserverpb::RangeResponse response;
  // A false return is protobuf's refusal and becomes the empty optional, the same as a throw from
  // the decoder.
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  Pairs pairs;
  std::vector<int64_t> modRevisions;
  std::vector<KeyHistory> histories;
  // Fields that are absent read as zero or empty here, and an absent header reads as one with
  // revision 0 and cluster id 0. The decoder has to report the same defaults.
  for (const etcdserverpb::KeyValue& kv : response.kvs()) {
    pairs.emplace_back(kv.key(), kv.value());
    modRevisions.push_back(kv.mod_revision());
    histories.push_back({kv.create_revision(), kv.version()});
  }
  // The marks must be appended in the same order as in decodedPairs, or equal results would
  // compare as different.
  if (response.more()) pairs.push_back(kMoreMark);
  pairs.push_back(
      revisionsMark(response.header().revision(), response.header().cluster_id(), modRevisions, histories));
  return pairs;
}

// The pairs the decoder reads from the bytes, or nothing when it throws.
std::optional<Pairs> decodedPairs(const std::string& bytes) {
  RangeResult range;
  // The block has to come from malloc, because packRangeResponse passes it to realloc and the
  // range releases it with free. The extra byte keeps the request above zero for the empty
  // response. Packing overwrites the block, so it gets a copy and the caller's bytes stay intact
  // for the failure message.
  range.bytes.reset(static_cast<char*>(std::malloc(bytes.size() + 1)));
  std::memcpy(range.bytes.get(), bytes.data(), bytes.size());
  range.size = bytes.size();
  std::vector<int64_t> modRevisions;
  std::vector<KeyHistory> histories;
  try {
    // When this throws, the block may be partly packed and the two lists partly filled. None of
    // them is looked at then, and the range still owns the block and frees it on return.
    packRangeResponse(&range, &modRevisions, &histories);
  } catch (const Error& e) {
    // A refusal must also carry this exact text. An exception of another type is not caught here
    // and fails the test.
    EXPECT_STREQ(e.what(), "rpc error: code = Internal desc = grpc: failed to unmarshal the received message");
    return std::nullopt;
  }
  Pairs pairs;
  // The views point into the range's block, which is freed when this function returns, so the
  // pairs take copies as strings.
  forEachPair(range, [&](std::string_view k, std::string_view v) { pairs.emplace_back(k, v); });
  if (range.more) pairs.push_back(kMoreMark);
  pairs.push_back(revisionsMark(range.revision, range.clusterId, modRevisions, histories));
  return pairs;
}

// The outcome in a line: each key and value cut to 20 bytes, at most 5 pairs.
std::string describe(const std::optional<Pairs>& pairs) {
  // The count includes the marks: a response with the one pair k=v shows as "2 pairs", and an
  // empty response as "1 pairs".
  if (!pairs) return "refused";
  std::string out = std::to_string(pairs->size()) + " pairs";
  for (size_t i = 0; i < pairs->size() && i < 5; ++i)
    out += " [" + (*pairs)[i].first.substr(0, 20) + "=" + (*pairs)[i].second.substr(0, 20) + "]";
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  // Two digits, a space and the terminating zero.
  char buf[4];
  // Taken as unsigned, a byte such as 0x8a prints as 8a; a negative char would be widened to an
  // int with its high bits set and overflow the two digits.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

}  // namespace

TEST(RangeDecoder, ReadsEveryEncodingAsProtobufDoes) {
  // The sizes give length varints of two and three bytes, and make a packed key reach over a value
  // that came before it. In "value before a long key" the value byte lies at offset 5, while the
  // packed key fills offsets 2 to 301, so the decoder must set the key aside before it moves the
  // value.
  std::string bigKey(300, 'K'), bigValue(20000, 'V');
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;  // whether protobuf accepts it: keeps each case about what its name says
  } cases[] = {
      {"no fields", "", true},
      {"key then value", keyValue(key("k") + value("v")), true},
      {"value before key", keyValue(value("v") + key("k")), true},
      {"value before a long key", keyValue(value("v") + key(bigKey)), true},
      {"long value before key", keyValue(value(bigValue) + key("k")), true},
      {"long value before long key", keyValue(value(bigValue) + key(bigKey)), true},
      {"value before key after pairs that left room",
       keyValue(key("a") + value("1") + kUnknownFields) + keyValue(value(bigValue) + key(bigKey)), true},
      {"value before key, fields between", keyValue(value("vv") + tag(2, 0) + varint(7) + key("kk")), true},
      {"repeated key and value: the last ones count",
       keyValue(key("k1") + value("v1") + key("k2") + value(bigValue) + value("v3")), true},
      {"repeated value before repeated key", keyValue(value("v1") + key("k1") + value("v2") + key(bigKey)), true},
      {"missing key", keyValue(value("v")), true},
      {"missing value", keyValue(key("k")), true},
      {"empty KeyValue", keyValue(""), true},
      {"empty KeyValues back to back", keyValue("") + keyValue("") + keyValue(""), true},
      {"empty key and value fields", keyValue(key("") + value("")), true},
      {"all KeyValue fields, value first",
       keyValue(tag(6, 0) + varint(9) + value("v") + tag(4, 0) + varint(3) + tag(3, 0) + varint(2) + tag(2, 0) +
                varint(1) + key("k")),
       true},
      {"unknown fields in KeyValue", keyValue(kUnknownFields + key("k") + kUnknownFields + value("v")), true},
      {"unknown fields in the response", kUnknownFields + keyValue(key("k") + value("v")) + kUnknownFields, true},
      {"header after pairs", keyValue(key("k") + value("v")) + header(tag(3, 0) + varint(42)), true},
      {"header twice", header(tag(1, 0) + varint(1)) + keyValue(key("k")) + header(tag(2, 0) + varint(2)), true},
      {"more and count", tag(3, 0) + varint(1) + tag(4, 0) + varint(2) + keyValue(key("k")), true},
      {"more set, then cleared", tag(3, 0) + varint(1) + keyValue(key("k")) + tag(3, 0) + varint(0), true},
      {"more as a long varint", keyValue(key("k")) + tag(3, 0) + varint(1ull << 40), true},
      {"more as bytes", keyValue(key("k")) + bytesField(3, "\x01"), true},
      {"revisions", header(tag(3, 0) + varint(42)) + keyValue(key("a") + tag(3, 0) + varint(7)) + keyValue(key("b")),
       true},
      {"revisions repeated: the last counts, a second header merges",
       header(tag(3, 0) + varint(42) + tag(3, 0) + varint(43)) + keyValue(tag(3, 0) + varint(7) + key("a") +
       tag(3, 0) + varint(8)) + header(tag(1, 0) + varint(5)) + header(tag(3, 0) + varint(44) + tag(4, 0) + varint(1)),
       true},
      {"cluster id, the full 64 bits", header(tag(1, 0) + varint(0xcdf818194e3a8c32ull) + tag(3, 0) + varint(9)) +
       keyValue(key("k")), true},
      {"negative and long revisions", header(tag(3, 0) + varint(~0ull)) + keyValue(tag(3, 0) + varint(1ull << 62)), true},
      {"mod revision as bytes", keyValue(key("a") + bytesField(3, "xx")), true},
      {"create revision and version repeated: the last counts",
       keyValue(tag(2, 0) + varint(5) + tag(4, 0) + varint(2) + key("a") + tag(2, 0) + varint(6) + tag(4, 0) +
                varint(1ull << 40)) + keyValue(key("b") + tag(4, 0) + varint(~0ull)),
       true},
      {"version as bytes, create revision as fixed64",
       keyValue(key("a") + tag(4, 0) + varint(3) + bytesField(4, "xx") + tag(2, 1) + "12345678"), true},
      {"unknown fields in the header", header(kUnknownFields), true},
      {"header holding a group", header(nestedGroups(3, 7)), true},
      {"key as a varint", keyValue(key("k") + tag(1, 0) + varint(5)), true},
      {"key as fixed64", keyValue(key("k") + tag(1, 1) + "12345678"), true},
      {"key as fixed32", keyValue(tag(1, 5) + "1234" + value("v")), true},
      {"key as a group", keyValue(tag(1, 3) + key("inner") + tag(1, 4) + value("v")), true},
      {"value as a varint", keyValue(value("v") + tag(5, 0) + varint(5)), true},
      {"revision as bytes", keyValue(key("k") + bytesField(2, "rev")), true},
      {"kvs as a varint", tag(2, 0) + varint(5) + keyValue(key("k")), true},
      {"kvs as a group", tag(2, 3) + key("k") + tag(2, 4), true},
      {"header as a varint", tag(1, 0) + varint(5), true},
      {"header as fixed32", tag(1, 5) + "1234", true},
      {"more as bytes", bytesField(3, "yes"), true},
      {"non-minimal tag and lengths", keyValue("\x8a\x00" "\x81\x80\x80\x80\x00" "k" "\xaa\x00\x01v"s), true},
      {"5-byte tag cut to the key's tag", keyValue("\x8a\x80\x80\x80\x10\x01k"), true},
      {"5-byte tag with high bits set", keyValue("\x8a\x80\x80\x80\x7f\x01k"), true},
      {"10-byte varint", tag(3, 0) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", true},
      {"10-byte unknown varint in KeyValue", keyValue(tag(9, 0) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"), true},
      {"5-byte length", tag(2, 2) + "\x80\x80\x80\x80\x00"s, true},
      {"largest field number", tag((1u << 29) - 1, 0) + varint(1), true},
      {"100 groups in the response", nestedGroups(100, 9), true},
      {"99 groups in a KeyValue", keyValue(nestedGroups(99, 9) + key("k")), true},
      {"99 groups in the header", header(nestedGroups(99, 9)), true},

      {"101 groups in the response", nestedGroups(101, 9), false},
      {"100 groups in a KeyValue", keyValue(nestedGroups(100, 9)), false},
      {"100 groups in the header", header(nestedGroups(100, 9)), false},
      {"6-byte tag", keyValue("\x8a\x80\x80\x80\x80\x00\x01k"s), false},
      {"11-byte varint", tag(3, 0) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false},
      {"length of 2^31", tag(2, 2) + "\x80\x80\x80\x80\x08", false},
      {"6-byte length", tag(2, 2) + "\x80\x80\x80\x80\x80\x00"s, false},
      {"tag 0", std::string(1, '\0'), false},
      {"tag 0 in a KeyValue", keyValue(key("k") + std::string(1, '\0')), false},
      {"field number 0", bytesField(0, "x"), false},
      {"field number 0 in a group", tag(9, 3) + tag(0, 0) + varint(1) + tag(9, 4), false},
      {"wire type 6", tag(9, 6), false},
      {"wire type 7 in a KeyValue", keyValue(key("k") + tag(9, 7)), false},
      {"wire type 7 in the header", header(tag(9, 7)), false},
      {"end group tag in the response", tag(9, 4), false},
      {"end group tag ending a KeyValue", keyValue(key("k") + tag(2, 4)), false},
      {"end group of another number", tag(9, 3) + tag(10, 4), false},
      {"group without its end", tag(9, 3) + tag(10, 0) + varint(1), false},
      {"group ending past its KeyValue", keyValue(tag(9, 3)) + tag(9, 4), false},
      {"truncated tag", "\x92", false},
      {"truncated varint", tag(4, 0) + "\xff\xff", false},
      {"truncated length", tag(2, 2) + "\x80", false},
      {"KeyValue longer than the response", tag(2, 2) + varint(10) + key("k"), false},
      {"key longer than its KeyValue", tag(2, 2) + varint(3) + tag(1, 2) + varint(5) + "k" + value("vvvv"), false},
      {"key longer than its KeyValue, more after it", tag(2, 2) + varint(2) + tag(1, 2) + varint(2) + tag(3, 0) + varint(1), false},
      {"key length cut at the KeyValue's end", tag(2, 2) + varint(2) + tag(1, 2) + "\x81" + "\x01", false},
      {"truncated fixed64", tag(9, 1) + "1234567", false},
      {"fixed32 reaching past its KeyValue", tag(2, 2) + varint(3) + tag(9, 5) + "12" + "34", false},
      {"truncated header", header(tag(1, 0)), false},
      {"bad pair after good ones", keyValue(key("a") + value("1")) + keyValue(key("b")) + tag(9, 6), false},
  };
  for (const Case& c : cases) {
    std::optional<Pairs> expected = protobufPairs(c.bytes);
    // This checks the table rather than the decoder: if protobuf's verdict differs from `valid`,
    // the bytes don't show what the case's name says. Being an EXPECT, it lets the remaining cases
    // run.
    EXPECT_EQ(expected.has_value(), c.valid) << c.name << ": protobuf reads it as " << describe(expected);
    std::optional<Pairs> decoded = decodedPairs(c.bytes);
    // Two optionals are equal when both are empty or both hold equal lists, so this covers
    // refusals as well as contents. On failure the first 120 characters of hex are shown, three
    // per byte, which makes 40 bytes.
    EXPECT_TRUE(decoded == expected) << c.name << " (" << hex(c.bytes).substr(0, 120) << "): decoder reads "
                                     << describe(decoded) << ", protobuf " << describe(expected);
  }
}

TEST(RangeDecoder, ReadsShuffledAndPaddedKeyValuesAsProtobufDoes) {
  // Responses of many KeyValues whose fields come in random order, repeat and sit among unknown
  // fields, with keys and values of random sizes: the in-place packing must keep each intact.
  std::mt19937 random(12345);
  // Sizes run from 0 to maxSize inclusive. With 400 they fall on both sides of 128, where the
  // length varint grows to two bytes, and the content may be any byte, zeros and high bits
  // included.
  auto text = [&](size_t maxSize) {
    std::string s(std::uniform_int_distribution<size_t>(0, maxSize)(random), '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::string response;
    for (int pair = 0; pair < 20; ++pair) {
      std::vector<std::string> fields;
      // The count is drawn once, as the loop starts. Zero leaves the key out, and with two or
      // three the one that ends up last after the shuffle counts.
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) fields.push_back(key(text(400)));
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) fields.push_back(value(text(400)));
      if (random() % 2) fields.push_back(kUnknownFields);
      if (random() % 2) fields.push_back(tag(3, 0) + varint(random()));
      // Whole encoded fields change places, never parts of them, so the body stays well formed
      // whatever the order. kUnknownFields moves as one piece, which keeps its group's start and
      // end tags together.
      std::shuffle(fields.begin(), fields.end(), random);
      std::string body;
      for (const std::string& f : fields) body += f;
      response += keyValue(body);
      // A header between KeyValues adds four bytes that the packed form doesn't keep, so the gap
      // between the packed end and the next unread byte varies. Each later header replaces the
      // revision, so the last one appended decides it.
      if (random() % 4 == 0) response += header(tag(3, 0) + varint(pair));
    }
    std::optional<Pairs> expected = protobufPairs(response);
    // The responses are well formed by construction, so a refusal by protobuf would mean the
    // generator is broken, and comparing further would prove nothing.
    ASSERT_TRUE(expected.has_value());
    std::optional<Pairs> decoded = decodedPairs(response);
    ASSERT_TRUE(decoded == expected) << "round " << round << ": decoder reads " << describe(decoded) << ", protobuf "
                                     << describe(expected);
  }
}
