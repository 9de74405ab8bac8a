#include "provision.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error.h"
#include "system_error.h"

namespace {

// The whole content of the file `fn`.
std::string readFile(const std::string& fn) {
  int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("open " + fn + ": " + systemReason(errno));
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error("read " + fn + ": " + systemReason(err));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Writes all of `line` to standard output at once; a failure is ignored.
void printLine(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A mapping being walked: where its children stand and what its last scalar child was.
struct MappingWalk {
  size_t node;
  size_t child;        // the next child to visit
  size_t prefixSize;   // length of the shared prefix while this mapping is walked
  uint64_t line = 0;   // start line of the last scalar child met, 0 before the first
  size_t nameIndex = 0;  // that scalar child's node, 0 before the first (its text is the name)
};

}  // namespace

void provision(Config config, const std::string& fn) {
  std::string content = readFile(fn);
  YamlTree tree = readYaml(content);
  content = std::string();
  execNode(config, tree, 0, "");
}

void execNode(const Config& config, const YamlTree& tree, size_t node, const std::string& prefix) {
  walkPairs(tree, node, prefix, [&](const std::string& key, std::string_view value) { writeKV(config, key, value); });
}

void walkPairs(const YamlTree& tree, size_t node, const std::string& prefix, const PairSink& write) {
  const YamlNode& start = tree.nodes[node];
  if (start.kind == YamlKind::Document) {
    // The document's single child is walked under the empty prefix.
    if (start.end > node + 1) walkPairs(tree, node + 1, "", write);
    return;
  }
  if (start.kind != YamlKind::Mapping) return;  // nothing inside sequences, scalars or aliases is written

  // Nested mappings are walked with an explicit stack, so that deep nesting needs no deep recursion.
  // All of them share one prefix buffer: each level appends "/" + name and cuts it off again.
  std::string path = prefix;
  std::vector<MappingWalk> stack{{node, node + 1, path.size()}};
  auto nameOf = [&](const MappingWalk& m) { return m.nameIndex ? tree.text(tree.nodes[m.nameIndex]) : ""; };
  while (!stack.empty()) {
    MappingWalk& m = stack.back();
    if (m.child >= tree.nodes[m.node].end) {
      stack.pop_back();
      if (!stack.empty()) path.resize(stack.back().prefixSize);
      continue;
    }
    size_t c = m.child;
    const YamlNode& n = tree.nodes[c];
    m.child = n.end;
    if (n.kind == YamlKind::Scalar) {
      if (n.line == m.line) {
        path.resize(m.prefixSize);
        path += "/";
        path += nameOf(m);
        write(path, tree.text(n));
      }
      m.line = n.line;
      m.nameIndex = c;
    } else if (n.kind == YamlKind::Mapping) {
      path.resize(m.prefixSize);
      path += "/";
      path += nameOf(m);
      stack.push_back({c, c + 1, path.size()});
    }
    // Sequences and aliases leave the line and name alone and write nothing.
  }
}

void writeKV(const Config& config, const std::string& key, std::string_view value) {
  printLine("insert key  " + key + "\n");
  storePut(config.client, key, value, deadlineAfter(config.timeout));
}
