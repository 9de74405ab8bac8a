// Throughput of the library code without a store: the YAML reader with the document walk on a
// generated 50 MB bootstrap file, the reader on a file full of escaped single quotes against the
// same file with plain ones, and the export layout of a 1,000,000-leaf key tree.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "document_walk.h"
#include "key_tree.h"
#include "yaml_reader.h"
#include "yaml_writer.h"

namespace {

std::string randomText(std::mt19937& random, int minLength, int maxLength) {
  std::uniform_int_distribution<int> length(minLength, maxLength), letter('a', 'z');
  std::string text(length(random), 'x');
  for (char& c : text) c = static_cast<char>(letter(random));
  return text;
}

// A bootstrap file of nested mappings, three levels deep, with values of 10 to 100 bytes,
// some of them double-quoted or literal blocks.
std::string generateBootstrap(size_t targetBytes) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> style(0, 9);
  std::string out = "services:\n";
  for (int service = 0; out.size() < targetBytes; ++service) {
    out += "  service" + std::to_string(service) + ":\n";
    for (int group = 0; group < 10; ++group) {
      out += "    group" + std::to_string(group) + ":\n";
      for (int key = 0; key < 10; ++key) {
        std::string value = randomText(random, 10, 100);
        out += "      key" + std::to_string(key) + ": ";
        switch (style(random)) {
          case 0: out += "\"" + value + "\\t\"\n"; break;
          case 1: out += "|\n        " + value + "\n        " + value + "\n"; break;
          default: out += value + "\n"; break;
        }
      }
    }
  }
  return out;
}

void BM_ReadAndWalk(benchmark::State& state) {
  static const std::string file = generateBootstrap(50 * 1000 * 1000);
  size_t pairs = 0;
  for (auto _ : state) {
    // The reader takes its stream over, as keyloom hands it the file it read: the copy is not timed.
    state.PauseTiming();
    std::string stream = file;
    state.ResumeTiming();
    YamlTree tree = readYaml(std::move(stream));
    walkPairs(tree, 0, "", [&](const std::string&, std::string_view) { ++pairs; });
  }
  benchmark::DoNotOptimize(pairs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ReadAndWalk)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// 200,000 double-quoted values, each holding three single quotes: escaped ("\'") or as they are.
std::string generateQuotes(bool escaped) {
  std::string quote = escaped ? "\\'" : "'";
  std::string out = "quotes:\n";
  for (int i = 0; i < 200'000; ++i)
    out += "  key" + std::to_string(i) + ": \"it" + quote + "s " + quote + std::to_string(i) + quote + " here\"\n";
  return out;
}

// Reads and walks one of the two quote files; the CPU time per read is what the report compares.
void readQuotes(benchmark::State& state, bool escaped) {
  static const std::string files[2] = {generateQuotes(false), generateQuotes(true)};
  const std::string& file = files[escaped];
  size_t pairs = 0;
  for (auto _ : state) {
    // The reader takes its stream over, as keyloom hands it the file it read: the copy is not timed.
    state.PauseTiming();
    std::string stream = file;
    state.ResumeTiming();
    YamlTree tree = readYaml(std::move(stream));
    walkPairs(tree, 0, "", [&](const std::string&, std::string_view) { ++pairs; });
  }
  benchmark::DoNotOptimize(pairs);
}

void BM_ReadPlainQuotes(benchmark::State& state) { readQuotes(state, false); }
BENCHMARK(BM_ReadPlainQuotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadEscapedQuotes(benchmark::State& state) { readQuotes(state, true); }
BENCHMARK(BM_ReadEscapedQuotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Store keys and values of a 1,000,000-leaf export: 100 services x 100 groups x 100 keys.
struct Export {
  std::vector<std::string> keys, values;
  KeyTree tree;
};

const Export& generateExport() {
  static Export e = [] {
    Export e;
    std::mt19937 random(7);
    for (int s = 0; s < 100; ++s)
      for (int g = 0; g < 100; ++g)
        for (int k = 0; k < 100; ++k) {
          e.keys.push_back("/bench/config/service" + std::to_string(s) + "/group" + std::to_string(g) + "/key" +
                           std::to_string(k));
          e.values.push_back(randomText(random, 50, 70));
        }
    for (size_t i = 0; i < e.keys.size(); ++i) findNode(e.tree, e.keys[i]).Value = e.values[i];
    return e;
  }();
  return e;
}

void BM_WriteDocument(benchmark::State& state) {
  const Export& e = generateExport();
  size_t written = 0;
  for (auto _ : state) {
    written = 0;
    writeDocument(ToMap(e.tree), [&](std::string_view bytes) { written += bytes.size(); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
  state.counters["leaves"] = static_cast<double>(e.keys.size());
}
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
