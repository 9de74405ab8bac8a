#include "import.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.h"
#include "key_tree.h"
#include "system_error.h"
#include "yaml_writer.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when some line of the text ends with a space or a tab.
bool hasTrailingBlanks(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (isBlank(text[i]) && (i + 1 == text.size() || text[i + 1] == '\n')) return true;
  return false;
}

// Normalises a value where it stands in the range result's buffer: the trimmed text is never longer.
std::string_view normalizeInPlace(RangeResult& range, std::string_view value) {
  if (!hasTrailingBlanks(value)) return value;
  std::string normalized = normalizeValue(value);
  char* at = range.buffer.data() + (value.data() - range.buffer.data());
  std::memcpy(at, normalized.data(), normalized.size());
  return std::string_view(at, normalized.size());
}

// Writes all bytes to the output file; throws the writer's error when the file refuses them.
void writeAll(const OutputFile& output, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(output.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("yaml: write error: write " + output.name + ": " + systemReason(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string normalizeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    out += line;
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

void importData(Config config, const OutputFile& output) {
  // One deadline covers the whole export.
  Deadline deadline = deadlineAfter(config.timeout);
  RangeResult range = storeRange(config.client, config.prefix, deadline);
  KeyTree tree;
  tree.nodes.reserve(range.pairs.size() + 1);
  for (const KeyValueView& kv : range.pairs)
    findNode(tree, kv.key).Value = config.isNormalize ? normalizeInPlace(range, kv.value) : kv.value;
  range.pairs = {};
  writeDocument(ToMap(tree), [&](std::string_view bytes) { writeAll(output, bytes); });
}
