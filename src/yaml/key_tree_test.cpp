/*
 * Checks how store keys fold into a document by feeding pairs through findNode and reading back
 * what ToMap produces. A table of small cases compares the rendered text, while the other tests
 * look at nodes directly. Tree nodes hold views of the key and value strings, so each test keeps a
 * storage vector alive for as long as it uses the tree or document.
 */
#include "key_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The document value as a readable string: a text in quotes, a map as {name: value, ...} in
// document-node order.
std::string show(const Document& doc, uint32_t i = 0) {
  const DocNode& n = doc.nodes[i];
  // A count of 0 means a text, so a document built from no pairs shows as '' rather than {}.
  if (n.count == 0) return "'" + std::string(n.text) + "'";
  std::string out = "{";
  for (uint32_t c = n.first; c < n.first + n.count; ++c) {
    if (c != n.first) out += ", ";
    out += std::string(doc.nodes[c].name) + ": " + show(doc, c);
  }
  return out + "}";
}

// Feeds the pairs in order, as an export does, and returns the tree.
KeyTree build(const Pairs& pairs, std::vector<std::string>* storage) {
  KeyTree tree;
  // Room for both strings of each pair up front: a reallocation would move the strings and leave
  // the tree's views dangling. This relies on storage arriving empty.
  storage->reserve(pairs.size() * 2);
  for (const auto& [key, value] : pairs) {
    storage->push_back(key);
    std::string_view k = storage->back();
    storage->push_back(value);
    findNode(tree, k).Value = storage->back();
  }
  return tree;
}

}  // namespace

TEST(KeyTree, FoldsKeysIntoTheDocumentValue) {
  // With "/a" then "/a/b", the leaf a absorbs the second key, so its value goes from 1 to 2 and no
  // b appears.
  struct Case {
    Pairs pairs;
    std::string document;
  } cases[] = {
      {{}, "''"},
      {{{"/a", "1"}, {"/a/b", "2"}}, "{a: '2'}"},
      {{{"/a", "1"}, {"/a/b", "2"}, {"/a/c", "3"}}, "{a: '3'}"},
      {{{"/a/b", "1"}, {"/a/b/c", "2"}, {"/a/d", "3"}}, "{a: {b: '2', d: '3'}}"},
      {{{"/a/b", "1"}, {"/a/b/", "2"}}, "{a: {b: '2'}}"},
      {{{"/services/config", "x"}, {"/services/config/app/port", "8080"}}, "{services: {config: '8080'}}"},
      {{{"/", "v"}}, "{: 'v'}"},
      {{{"//a", "v"}}, "{: {a: 'v'}}"},
      {{{"/a/", "v"}}, "{a: {: 'v'}}"},
      {{{"a/b", "v"}}, "{a: {b: 'v'}}"},
      {{{"/a/b", "1"}, {"a", "2"}}, "{a: {b: '1'}}"},
      {{{"/a/a/a", "v"}}, "{a: {a: {a: 'v'}}}"},
      {{{"/A", "1"}, {"/a", "2"}, {"/\u00e9", "3"}, {"/e\u0301", "4"}}, "{A: '1', a: '2', \u00e9: '3', e\u0301: '4'}"},
      {{{"/a-b/x", "1"}, {"/a/y", "2"}}, "{a-b: {x: '1'}, a: {y: '2'}}"},
      {{{"", "v"}}, "{: 'v'}"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage;
    KeyTree tree = build(c.pairs, &storage);
    EXPECT_EQ(show(ToMap(tree)), c.document) << (c.pairs.empty() ? "" : c.pairs.front().first);
  }
}

TEST(KeyTree, InnerNodeKeepsAValueThatIsNeverWritten) {
  std::vector<std::string> storage;
  // The second key ends at a, which already has child b, so findNode returns that inner node and
  // its Value becomes "2".
  KeyTree tree = build({{"/a/b", "1"}, {"a", "2"}}, &storage);
  EXPECT_EQ(tree.nodes[1].Name, "a");
  EXPECT_EQ(tree.nodes[1].Value, "2");
  EXPECT_EQ(tree.nodes[0].Value, "");  // the root never gets a value
}

TEST(KeyTree, WideAndDeepTreesFoldCompletely) {
  // Many siblings (the index grows several times) and a very deep path (no recursion anywhere).
  Pairs pairs;
  for (int i = 0; i < 100000; ++i) pairs.push_back({"/wide/k" + std::to_string(i), std::to_string(i)});
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "/d";
  pairs.push_back({deep, "bottom"});
  std::vector<std::string> storage;
  KeyTree tree = build(pairs, &storage);
  Document doc = ToMap(tree);
  ASSERT_EQ(doc.nodes[0].count, 2u);
  const DocNode& wide = doc.nodes[doc.nodes[0].first];
  EXPECT_EQ(wide.name, "wide");
  EXPECT_EQ(wide.count, 100000u);
  EXPECT_EQ(doc.nodes[wide.first + 99999].text, "99999");
  // ToMap numbers nodes breadth first, so the deepest node comes last.
  EXPECT_EQ(doc.nodes.back().text, "bottom");
  // The root, its two children, the 100000 entries under wide, and the 199999 d nodes below the
  // first.
  EXPECT_EQ(doc.nodes.size(), 1 + 2 + 100000 + 199999u);
}
