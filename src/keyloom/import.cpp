#include "import.h"

#include <deque>

#include "ascii.h"
#include "error.h"
#include "file_io.h"
#include "key_tree.h"
#include "yaml_writer.h"

namespace {

// True when some line of the text ends with a space or a tab.
bool hasTrailingBlanks(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (isBlank(text[i]) && (i + 1 == text.size() || text[i + 1] == '\n')) return true;
  return false;
}

// The value as the export writes it: trimmed when normalisation is on. Trimmed texts are kept in
// `trimmed`; values that need no trimming (most of them) are used where they stand.
std::string_view exportedValue(const Config& config, std::string_view value, std::deque<std::string>* trimmed) {
  if (!config.isNormalize || !hasTrailingBlanks(value)) return value;
  return trimmed->emplace_back(normalizeValue(value));
}

// Writes all bytes to the output file; throws the writer's error when the file refuses them.
void writeAll(const OutputFile& output, std::string_view bytes) {
  if (int err = writeFully(outputDescriptor(output), bytes))
    throw Error("yaml: write error: write " + output.name + ": " + systemReason(err));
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

void importData(Config config, OutputFile* output) {
  // One deadline covers the whole export.
  Deadline deadline = deadlineAfter(config.timeout);
  RangeResult range = storeRange(config.client, config.prefix, deadline);
  KeyTree tree;
  std::deque<std::string> trimmed;
  forEachPair(range, [&](std::string_view key, std::string_view value) {
    findNode(tree, key).Value = exportedValue(config, value, &trimmed);
  });
  dropIndex(tree);  // only needed while keys are fed; the document can use its memory
  Document document = ToMap(tree);
  // The file keeps its old content until everything the document needs has been read, built and
  // set aside, and the room for it has been made; the new content then goes into a temporary file
  // renamed over it at the end, or where that cannot be, over the old content.
  uint64_t size = 0;
  writeDocument(
      &document,
      [&](uint64_t documentSize) {
        size = documentSize;
        reserveOutput(output, size);
      },
      [&](std::string_view bytes) { writeAll(*output, bytes); });
  endOutput(output, size);
}
