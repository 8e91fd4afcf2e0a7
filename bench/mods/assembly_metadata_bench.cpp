// Reading an assembly's identity and references, and one reload clone, of a 100 KiB assembly (the
// wide fixture, padded at its end to 100 KiB).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/mods/runtime/assembly_metadata.hpp"
#include "server/mods/runtime/assembly_reload.hpp"
#include "tests/support/beside_program.hpp"

namespace {

using namespace Halyard::Relay::Server::Mods::Runtime;
namespace fs = std::filesystem;

std::vector<std::uint8_t> assemblyBytes() {
  std::ifstream in(hly::test::besideProgram(HLY_MOD_CORPUS) / "assembly_metadata/wide.dll", std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The max means this only ever lengthens: 5,000 bytes would grow to 102,400 with zeros after the
  // image, while 120,000 would stay as they are.
  bytes.resize(std::max<std::size_t>(bytes.size(), 100 * 1024), 0);
  return bytes;
}

void BM_FullNameAndReferences(benchmark::State& state) {
  const auto bytes = assemblyBytes();
  for (auto _ : state) {
    // Parsing sits inside the loop, so each iteration pays for a fresh read as well as for
    // building the names.
    const auto md = AssemblyMetadata::Read(bytes);
    std::string name = md.Identity().FullName();
    // Appending every reference to the one string makes all the names part of the value handed to
    // DoNotOptimize.
    for (const auto& r : md.References()) name += r.FullName();
    benchmark::DoNotOptimize(name);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FullNameAndReferences);

void BM_CloneForReload(benchmark::State& state) {
  const auto bytes = assemblyBytes();
  // The process id keeps two runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("hly-bench-clone-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string source = (dir / "Halyard.Fixtures.Wide.dll").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the loop clones the file.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  // Both helpers outlive the iterations, so their construction is not timed.
  AssemblyCopyHelper copies(dir.string());
  AssemblyRenameHelper renames;
  for (auto _ : state) {
    benchmark::DoNotOptimize(copies.CreateAssemblyCloneForReload(source, std::nullopt, renames));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CloneForReload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
