#pragma once

#include <string>
#include <string_view>

#include "config.h"
#include "yaml_reader.h"

// The provisioning job: writes one store key per scalar value of the bootstrap file `fn`.
void provision(Config config, const std::string& fn);

// Reads the whole bootstrap file `fn` and parses its first document, as provisioning does before
// it writes anything; throws Error for a file that cannot be read or is malformed.
YamlTree readBootstrapFile(const std::string& fn);

// Walks tree[node] and everything below it, writing each key/value pair found under `prefix`.
void execNode(const Config& config, const YamlTree& tree, size_t node, const std::string& prefix);

// Announces key on standard output, then puts it with value into the store under its own deadline.
void writeKV(const Config& config, const std::string& key, std::string_view value);
