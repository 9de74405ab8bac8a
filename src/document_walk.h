#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "yaml_reader.h"

// Receives one key/value pair of the walk.
using PairSink = std::function<void(const std::string& key, std::string_view value)>;

// The walk over a bootstrap file's tree: calls `write` for each key/value pair under tree[node],
// in document order, each key being `prefix` and the path of mapping keys joined by "/".
void walkPairs(const YamlTree& tree, size_t node, const std::string& prefix, const PairSink& write);
