// Arbitrary bytes as an export's document: nested maps whose keys and texts are arbitrary bytes
// (invalid UTF-8 and empty texts included). The document is written in the export layout, read
// back as provisioning reads a bootstrap file, and every leaf that the layout promises to bring
// back must come back as the same key path and text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document.h"
#include "document_walk.h"
#include "error.h"
#include "yaml_reader.h"
#include "yaml_writer.h"

namespace {

constexpr int kMaxDepth = 6;          // levels of nested maps below the top map
constexpr size_t kMaxEntries = 6;     // entries per map
constexpr size_t kMaxNodes = 400;     // entries in the whole document
constexpr size_t kMaxTextSize = 300;  // bytes per key or text; past 128 a key takes the explicit form
constexpr size_t kBase64LineSize = 70;
constexpr size_t kMaxSimpleKeySize = 128;

// The document while it is generated: owns the bytes that the Document's views point into.
struct Entry {
  std::string name;
  std::string text;            // a text entry's content
  std::vector<Entry> entries;  // a map entry's entries; empty for a text
  bool isMap = false;
};

void fillMap(FuzzedDataProvider* in, Entry* map, int depth, size_t* nodes) {
  std::set<std::string> names;
  size_t count = in->ConsumeIntegralInRange<size_t>(1, kMaxEntries);
  for (size_t i = 0; i < count && *nodes < kMaxNodes; ++i) {
    Entry e;
    e.name = in->ConsumeRandomLengthString(kMaxTextSize);
    if (!names.insert(e.name).second) continue;  // the names of one map are distinct
    ++*nodes;
    e.isMap = depth < kMaxDepth && in->ConsumeIntegralInRange<int>(0, 3) == 0;
    if (e.isMap)
      fillMap(in, &e, depth + 1, nodes);
    else
      e.text = in->ConsumeRandomLengthString(kMaxTextSize);
    map->entries.push_back(std::move(e));
  }
  if (map->entries.empty()) {
    // Out of room or out of input: a map still has at least one entry.
    map->entries.push_back(Entry{});
    ++*nodes;
  }
}

// Lays the generated maps out as a Document: each map's entries in one run of nodes.
Document toDocument(const Entry& top) {
  Document doc;
  doc.nodes.push_back(DocNode{});
  std::vector<std::pair<size_t, const Entry*>> maps{{0, &top}};
  for (size_t m = 0; m < maps.size(); ++m) {
    auto [index, map] = maps[m];
    uint32_t first = static_cast<uint32_t>(doc.nodes.size());
    for (const Entry& e : map->entries) {
      if (e.isMap) maps.emplace_back(doc.nodes.size(), &e);
      doc.nodes.push_back(DocNode{e.name, e.text, 0, 0});
    }
    doc.nodes[index].first = first;
    doc.nodes[index].count = static_cast<uint32_t>(map->entries.size());
  }
  return doc;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = 0;
    size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// The text that reading the written form of `text` gives. Texts that are not UTF-8 are written
// as base64 under the !!binary tag, which the reader leaves undecoded: it gives the encoding
// itself, or, for an encoding cut into 70-character lines of a literal block, those lines each
// ended by LF.
std::string readBack(std::string_view text) {
  if (validUtf8(text)) return std::string(text);
  std::string encoded = base64(text);
  if (encoded.size() < kBase64LineSize) return encoded;
  std::string lines;
  for (size_t i = 0; i < encoded.size(); i += kBase64LineSize) {
    lines += encoded.substr(i, kBase64LineSize);
    lines += '\n';
  }
  return lines;
}

// True when the key is written in the explicit "? key" / ": value" form: when it spans lines
// (LF, CR or U+0085; a base64 encoding of 70 or more characters is cut into lines) or is longer
// than 128 bytes (for base64, the encoding plus the 8 bytes of "!!binary").
bool explicitKey(std::string_view name) {
  if (!validUtf8(name)) {
    size_t encoded = base64(name).size();
    return encoded >= kBase64LineSize || encoded + 8 > kMaxSimpleKeySize;
  }
  return name.size() > kMaxSimpleKeySize || name.find_first_of("\r\n") != std::string_view::npos ||
         name.find("\xC2\x85") != std::string_view::npos;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The key path and text of every leaf expected back. Left out: a text whose key takes the
// explicit form, since provisioning pairs a key and its text only when both begin on one line
// and the explicit form puts the text on the line after the key. A map under such a key is read
// back in full (its first entry shares the ":" line), so it is walked.
void expectedPairs(const Entry& map, const std::string& prefix, Pairs* out) {
  for (const Entry& e : map.entries) {
    std::string path = prefix + "/" + readBack(e.name);
    if (e.isMap)
      expectedPairs(e, path, out);
    else if (!explicitKey(e.name))
      out->emplace_back(path, readBack(e.text));
  }
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, const std::string& yaml) {
  std::fprintf(stderr, "fuzz_writer: %s\n--- written document ---\n%s\n--- end ---\n", what.c_str(),
               printable(yaml).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Entry top;
  Document doc;
  Pairs expected;
  if (size == 0) {
    // What an export that found no keys writes: the empty text as the whole document.
    doc.nodes.push_back(DocNode{});
  } else {
    size_t nodes = 0;
    fillMap(&in, &top, 0, &nodes);
    doc = toDocument(top);
    expectedPairs(top, "", &expected);
  }

  std::string yaml;
  writeDocument(doc, [&](std::string_view bytes) { yaml += bytes; });

  YamlTree tree;
  try {
    tree = readYaml(yaml);
  } catch (const Error& e) {
    fail(std::string("the written document does not read back: ") + e.what(), yaml);
  }
  Pairs actual;
  walkPairs(tree, 0, "", [&](const std::string& key, std::string_view value) { actual.emplace_back(key, value); });

  // Keys whose names hold "/" can give the same path twice; compare the pairs as multisets.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  if (expected != actual) {
    std::string diff;
    for (const auto& [k, v] : expected)
      if (!std::binary_search(actual.begin(), actual.end(), std::pair(k, v)))
        diff += "  missing " + printable(k) + " = " + printable(v) + "\n";
    for (const auto& [k, v] : actual)
      if (!std::binary_search(expected.begin(), expected.end(), std::pair(k, v)))
        diff += "  unexpected " + printable(k) + " = " + printable(v) + "\n";
    fail("leaves differ after reading back:\n" + diff, yaml);
  }
  return 0;
}
