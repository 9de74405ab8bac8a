// keyloom's reader alone: reads a bootstrap file and walks it as provisioning and keyloom-sync do,
// writing nothing, and prints the number of key/value pairs; the lower limit of a plan's reading.
//   read_walk FILE
#include <cstdio>
#include <string>

#include "document_walk.h"
#include "error.h"
#include "provision.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_walk FILE\n");
    return 2;
  }
  try {
    YamlTree tree = readBootstrapFile(argv[1]);
    size_t pairs = 0;
    walkPairs(tree, 0, "", [&](const std::string&, std::string_view) { ++pairs; });
    std::printf("%zu\n", pairs);
  } catch (const Error& e) {
    std::fprintf(stderr, "read_walk: %s\n", e.what());
    return 1;
  }
  return 0;
}
