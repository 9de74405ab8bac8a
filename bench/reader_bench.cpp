// Throughput of the YAML reader on a generated bootstrap file of about 50 MB.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "yaml_reader.h"

namespace {

// A bootstrap file of nested mappings, three levels deep, with values of 10 to 100 bytes,
// some of them quoted or literal blocks.
std::string generateBootstrap(size_t targetBytes) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> length(10, 100), letter('a', 'z'), style(0, 9);
  std::string out = "services:\n";
  for (int service = 0; out.size() < targetBytes; ++service) {
    out += "  service" + std::to_string(service) + ":\n";
    for (int group = 0; group < 10; ++group) {
      out += "    group" + std::to_string(group) + ":\n";
      for (int key = 0; key < 10; ++key) {
        std::string value(length(random), 'x');
        for (char& c : value) c = static_cast<char>(letter(random));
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

void BM_ReadYaml(benchmark::State& state) {
  static const std::string file = generateBootstrap(50 * 1000 * 1000);
  for (auto _ : state) {
    YamlTree tree = readYaml(file);
    benchmark::DoNotOptimize(tree.nodes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ReadYaml)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
