#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "yaml_reader.h"

// Receives one key/value pair of the walk.
using PairSink = std::function<void(const std::string& key, std::string_view value)>;

// The walk over a bootstrap file's tree: calls `write` for each key/value pair under tree[node],
// in document order, each key being `prefix` and the path of mapping keys joined by "/".
void walkPairs(const YamlTree& tree, size_t node, const std::string& prefix, const PairSink& write);

// One entry the walk meets: a pair it writes (`unwritten` null), or a mapping key whose value it
// does not write, with the reason in `unwritten`. `line` is the key's line.
struct WalkEntry {
  const std::string& key;
  // The key's last path segment: the text of the mapping key that the walk appended after a "/", so
  // that key == key.substr(0, key.size() - name.size()) + name. A view into the tree, valid as long
  // as the tree is.
  std::string_view name;
  std::string_view value;  // the value written, a view into the tree; empty for an unwritten entry
  uint64_t line;
  const char* unwritten;
};

// Receives the entries of walkEntries.
using EntrySink = std::function<void(const WalkEntry& entry)>;

// The walk of walkPairs, which also reports every mapping key that gets no value written: a value
// that starts on a later line than its key, a sequence, or an alias. Pairs come exactly as
// walkPairs hands them out.
void walkEntries(const YamlTree& tree, size_t node, const std::string& prefix, const EntrySink& sink);
