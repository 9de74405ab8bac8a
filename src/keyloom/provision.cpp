#include "provision.h"

#include <unistd.h>

#include <string>

#include "document_walk.h"
#include "file_io.h"

void provision(Config config, const std::string& fn) {
  YamlTree tree = readBootstrapFile(fn);
  execNode(config, tree, 0, "");
}

YamlTree readBootstrapFile(const std::string& fn) {
  return readYaml(readFile(fn));
}

void execNode(const Config& config, const YamlTree& tree, size_t node, const std::string& prefix) {
  walkPairs(tree, node, prefix, [&](const std::string& key, std::string_view value) { writeKV(config, key, value); });
}

void writeKV(const Config& config, const std::string& key, std::string_view value) {
  // Out at once and unbuffered, before the put starts; a failure to write it is ignored.
  writeFully(STDOUT_FILENO, "insert key  " + key + "\n");
  storePut(config.client, key, value, deadlineAfter(config.timeout));
}
